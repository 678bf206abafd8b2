/*
 * Turns Ed25519 keys and signatures between their text or file forms and OpenSSL objects, and
 * signs and verifies with them. Public keys and signatures pass through the Base64 decoder and a
 * length check into fixed arrays. Private keys come from generation or from PEM text, which both
 * file readers hand to from_pem to be parsed and wiped; the resulting object is the sole owner of
 * its OpenSSL key. Failures report OpenSSL's per-thread error queue, which is emptied after use so
 * that one failure's reason does not turn up in another's text.
 */
#include "util/ed25519.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <utility>

#include "util/base64.hpp"

namespace loftwise::util {

namespace {

using KeyHandle = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
using MemoryBio = std::unique_ptr<BIO, decltype(&BIO_free)>;

// OpenSSL's own reason for the last failure, for error texts.
std::string openssl_reason() {
  // Takes the earliest queued error, usually the closest to the cause, and then drops the rest.
  // Call it straight after the failing call, since any later OpenSSL call may add entries of its
  // own.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  return text;
}

EVP_PKEY* key_of(void* key) { return static_cast<EVP_PKEY*>(key); }

bool is_separator(char character) {
  return character == ',' || character == ' ' || character == '\t' || character == '\r' || character == '\n';
}

// Reads a whole open file of about `size` bytes; the caller closes the descriptor. Room for
// all of it is made first, so no copy of the key is left behind in memory given back.
Result<std::string> read_descriptor(int descriptor, std::size_t size, const std::filesystem::path& path) {
  std::string text;
  text.reserve(size + 1);
  char buffer[4096];
  for (;;) {
    // A read may return less than was asked for, so the loop runs until a count of 0 marks the end
    // of the file; `size` only sets the room reserved. A read interrupted by a signal is repeated.
    ssize_t count = ::read(descriptor, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) {
      OPENSSL_cleanse(text.data(), text.size());
      return fail("cannot read the private key file " + path.string() + ": " + std::strerror(errno));
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  // The stack buffer still holds key text. OPENSSL_cleanse is used because a plain memset of a
  // buffer about to go out of use may be optimised away.
  OPENSSL_cleanse(buffer, sizeof buffer);
  return text;
}

}  // namespace

std::string Ed25519PublicKey::to_base64() const { return encode_base64(bytes); }

Result<std::vector<Ed25519PublicKey>> read_public_keys(std::string_view text) {
  std::vector<Ed25519PublicKey> keys;
  std::size_t at = 0;
  while (at < text.size()) {
    if (is_separator(text[at])) {
      ++at;
      continue;
    }
    std::size_t end = at;
    while (end < text.size() && !is_separator(text[end])) ++end;
    // Blanks and line breaks end an entry, so the decoder never sees any here: a key wrapped over
    // two lines counts as two entries and is refused. A valid entry is 44 characters, (32 + 2) / 3
    // * 4, the last one "=".
    std::string_view entry = text.substr(at, end - at);
    at = end;
    auto bytes = decode_base64(entry);
    if (!bytes || bytes->size() != ed25519_public_key_bytes) {
      return fail("\"" + std::string(entry) + "\" is not an Ed25519 public key (Base64 of 32 bytes)");
    }
    // Tested before adding, so the list never exceeds the limit. Repeated keys are not merged and
    // count separately; text after the second key that is no key at all fails above with the other
    // message.
    if (keys.size() == most_public_keys) {
      return fail("more than " + std::to_string(most_public_keys) + " public keys: the current one and the next one are enough");
    }
    Ed25519PublicKey key;
    std::memcpy(key.bytes.data(), bytes->data(), key.bytes.size());
    keys.push_back(key);
  }
  return keys;
}

Result<std::array<unsigned char, ed25519_signature_bytes>> read_signature(std::string_view text) {
  auto bytes = decode_base64(text);
  // The decoder accepts any length, so the size is checked before the copy into the fixed array.
  // 64 bytes are 88 characters of Base64, ending in "==".
  if (!bytes || bytes->size() != ed25519_signature_bytes) {
    return fail("not Base64 of a 64-byte Ed25519 signature");
  }
  std::array<unsigned char, ed25519_signature_bytes> signature;
  std::memcpy(signature.data(), bytes->data(), signature.size());
  return signature;
}

bool verify_ed25519(std::string_view message, std::span<const unsigned char, ed25519_signature_bytes> signature,
                    const Ed25519PublicKey& key) {
  // A null handle from either allocation makes `valid` false through the short-circuit below, so a
  // caller cannot tell an OpenSSL failure from a wrong signature: both are refused.
  KeyHandle public_key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.bytes.data(), key.bytes.size()),
                       &EVP_PKEY_free);
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 signs the message itself (no digest first), so it is verified in one call.
  bool valid = public_key && context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) == 1 &&
               EVP_DigestVerify(context.get(), signature.data(), signature.size(),
                                reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // A failed check may leave entries in the error queue, which openssl_reason would later report
  // for an unrelated failure.
  ERR_clear_error();
  return valid;
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (key == nullptr) return fail("cannot make an Ed25519 key: " + openssl_reason());
  // The object takes over the key here and frees it in its destructor.
  return Ed25519PrivateKey(key);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::read_file(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return fail("cannot read the private key file " + path.string() + ": " + std::strerror(errno));
  std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  return from_pem(text, path);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::read_signing_file(const std::filesystem::path& path) {
  // O_NOFOLLOW: a link is refused rather than followed to whatever it points at now;
  // O_NONBLOCK: a FIFO planted at the path is found by the mode check below instead of
  // holding the open. The mode is the opened file's own (fstat), not the path's at another
  // moment.
  int descriptor = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) {
    if (errno == ELOOP) {
      return fail("refused the private key " + path.string() +
                  ": it is a symbolic link; give the key file itself, readable by its owner alone");
    }
    return fail("cannot read the private key file " + path.string() + ": " + std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    // close may overwrite errno, so the reason is kept before the descriptor is given back.
    const int saved_errno = errno;
    ::close(descriptor);
    return fail("cannot read the private key file " + path.string() + ": " + std::strerror(saved_errno));
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(descriptor);
    return fail("refused the private key " + path.string() + ": it is not a regular file");
  }
  // 077 covers all the permission bits of group and others: 0640 & 077 is 040 and is refused,
  // while 0600 and 0400 give 0 and pass.
  if ((status.st_mode & 077) != 0) {
    ::close(descriptor);
    char mode[8];
    // The mask drops the file type bits from st_mode, leaving at most four octal digits, which fit
    // the buffer with their end mark.
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(status.st_mode & 07777));
    return fail("refused the private key " + path.string() + ": its mode " + mode +
                " lets others than its owner read or change it; run: chmod 600 " + path.string());
  }
  auto text = read_descriptor(descriptor, static_cast<std::size_t>(status.st_size), path);
  ::close(descriptor);
  if (!text) return std::unexpected(text.error());
  return from_pem(*text, path);
}

Result<Ed25519PrivateKey> Ed25519PrivateKey::from_pem(std::string& text, const std::filesystem::path& path) {
  // The BIO reads `text` in place without copying it, so the text must stay unchanged until
  // parsing is done and can be wiped only after that.
  MemoryBio bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  // Comes before the first return, so the PEM text is wiped whether or not it held a key.
  OPENSSL_cleanse(text.data(), text.size());
  if (key == nullptr) return fail(path.string() + " holds no private key in PEM form: " + openssl_reason());
  // Ownership is taken before the type check, so a key of another type, such as RSA, is freed on
  // the error return.
  Ed25519PrivateKey owned(key);
  if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return fail(path.string() + " holds a private key that is not Ed25519");
  return owned;
}

Result<> Ed25519PrivateKey::write_new_file(const std::filesystem::path& path) const {
  // This kind of BIO wipes its buffer when freed, so the PEM form of the key does not linger after
  // any of the returns below.
  MemoryBio bio(BIO_new(BIO_s_secmem()), &BIO_free);
  // The null cipher and password mean that the PEM is written unencrypted; the file's mode is what
  // protects it.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key_of(key_), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return fail("cannot write the private key: " + openssl_reason());
  }
  char* pem = nullptr;
  // `pem` points into the BIO's own buffer, so it is valid only while `bio` lives and must not be
  // freed.
  long length = BIO_get_mem_data(bio.get(), &pem);
  // O_EXCL makes the test for an existing file and the creation one step, so no other process can
  // slip a file in between. The mode is given at creation, so the file is at no moment open to
  // others.
  int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    if (errno == EEXIST) return fail(path.string() + " already exists; a private key file is never replaced");
    return fail("cannot create " + path.string() + ": " + std::strerror(errno));
  }
  // The umask may only take bits away; this makes the mode exactly owner read and write.
  bool written = ::fchmod(descriptor, 0600) == 0;
  for (long done = 0; written && done < length;) {
    ssize_t count = ::write(descriptor, pem + done, static_cast<std::size_t>(length - done));
    if (count < 0 && errno == EINTR) continue;
    // A short write is normal and the loop goes on from `done`; a count of 0 is treated as
    // failure, since it would otherwise repeat without end.
    written = count > 0;
    if (written) done += count;
  }
  int saved_errno = errno;
  written = ::fsync(descriptor) == 0 && written;
  ::close(descriptor);
  if (!written) {
    std::error_code ignored;
    // O_EXCL proved that this call made the file, so no older key is lost. A partial file left
    // behind would make the next attempt fail as already existing.
    std::filesystem::remove(path, ignored);
    return fail("cannot write " + path.string() + ": " + std::strerror(saved_errno));
  }
  return {};
}

Ed25519PublicKey Ed25519PrivateKey::public_key() const {
  Ed25519PublicKey key;
  // Goes in as the room available and comes back as the bytes written. The public half is derived
  // from the private key, so it needs no storage of its own.
  std::size_t length = key.bytes.size();
  EVP_PKEY_get_raw_public_key(key_of(key_), key.bytes.data(), &length);
  return key;
}

Result<std::array<unsigned char, ed25519_signature_bytes>> Ed25519PrivateKey::sign(std::string_view message) const {
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  std::array<unsigned char, ed25519_signature_bytes> signature;
  std::size_t length = signature.size();
  // The null digest is required: Ed25519 does its own hashing, and verify_ed25519 sets up its
  // context the same way. Signing is deterministic, so the same key and message give the same
  // signature.
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key_of(key_)) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1 ||
      length != signature.size()) {
    return fail("cannot sign: " + openssl_reason());
  }
  return signature;
}

// EVP_PKEY_free ignores null, so an object whose key was moved away is destroyed without effect.
Ed25519PrivateKey::~Ed25519PrivateKey() { EVP_PKEY_free(key_of(key_)); }

// Clearing the source keeps a single owner; otherwise both destructors would free the same key.
Ed25519PrivateKey::Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept : key_(std::exchange(other.key_, nullptr)) {}

Ed25519PrivateKey& Ed25519PrivateKey::operator=(Ed25519PrivateKey&& other) noexcept {
  // Without this test a self-move would free the key and then store the pointer to it again.
  if (this != &other) {
    EVP_PKEY_free(key_of(key_));
    key_ = std::exchange(other.key_, nullptr);
  }
  return *this;
}

}  // namespace loftwise::util

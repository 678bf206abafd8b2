/*
 * Hashes files through OpenSSL's EVP interface in one pass from start to end. A file is opened, a
 * context is started for each wanted digest, hash_to_end feeds the blocks to the contexts, and
 * finish_digest turns the result into hex or Base64 text. That order is fixed, since a finished
 * context takes no more data. calc_md5 and calc_sha512 share digest_file, which opens through the
 * download cache's rules, while compute_file_digests opens the path itself and can feed both
 * algorithms from the same blocks.
 */
#include "download/digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <system_error>
#include <span>
#include <tuple>

#include "download/cache_file.hpp"

namespace loftwise::util {
namespace {

// Reading in small blocks keeps memory flat whatever the size of the installer.
constexpr std::size_t block_size = 8192;

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

// Sole owner of a descriptor, closed on every return path; copying is deleted because two owners
// would close the same number twice. A negative value, from a failed open, is held but not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  ~FileDescriptor() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

std::string to_hex(const unsigned char* bytes, std::size_t length) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(length * 2);
  for (std::size_t i = 0; i < length; ++i) {
    // High half of the byte first: 0xaf gives 'a' (10), then 'f' (15).
    text.push_back(digits[bytes[i] >> 4]);
    text.push_back(digits[bytes[i] & 0x0f]);
  }
  return text;
}

std::string to_base64(const unsigned char* bytes, std::size_t length) {
  // Four characters for every three bytes begun: 64 bytes give 4 * (66 / 3) = 88, 16 give 24.
  // EVP_EncodeBlock also writes a NUL after them, which lands on the string's own terminator.
  std::string text(4 * ((length + 2) / 3), '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes, static_cast<int>(length));
  text.resize(static_cast<std::size_t>(written));
  return text;
}

using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Reads the open file to its end in blocks of the given buffer, handing each block to every
// context; the number of bytes read.
Result<std::uint64_t> hash_to_end(int file, std::span<unsigned char> block, std::initializer_list<EVP_MD_CTX*> contexts) {
  ::posix_fadvise(file, 0, 0, POSIX_FADV_SEQUENTIAL);
  std::uint64_t size = 0;
  for (;;) {
    ssize_t count = ::read(file, block.data(), block.size());
    if (count < 0) {
      // A signal interrupted the read before any data came; nothing was consumed, so the same read
      // is tried again.
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    // Zero means end of file. An empty file ends here at once with size 0, and its contexts yield
    // the digest of no input.
    if (count == 0) return size;
    size += static_cast<std::uint64_t>(count);
    for (EVP_MD_CTX* context : contexts) {
      // A null context stands for a digest nobody asked for and is skipped. Only the count bytes
      // just read are hashed, as a short read leaves older data behind them.
      if (context && EVP_DigestUpdate(context, block.data(), static_cast<std::size_t>(count)) != 1) {
        return fail("digest could not be computed");
      }
    }
  }
}

Result<std::string> finish_digest(EVP_MD_CTX* context, bool base64) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1) return fail("digest could not be computed");
  return base64 ? to_base64(digest.data(), length) : to_hex(digest.data(), length);
}

Result<std::string> digest_file(const std::filesystem::path& path, const EVP_MD* algorithm, bool base64) {
  // What is hashed is a file of the download cache: never read through a link.
  auto opened = download::open_cache_file(path, download::CacheFileUse::read);
  if (!opened) return std::unexpected(opened.error());
  FileDescriptor file(*opened);

  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) return fail("digest could not be started");

  std::array<unsigned char, block_size> block;
  if (auto read = hash_to_end(file.get(), block, {context.get()}); !read) return std::unexpected(read.error());
  return finish_digest(context.get(), base64);
}

// One mebibyte: large enough that the system calls vanish beside the hashing.
constexpr std::size_t large_block_size = 1024 * 1024;

}  // namespace

Result<FileDigests> compute_file_digests(const std::filesystem::path& path, bool md5, bool sha512) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(system_error_text(errno));

  DigestContext md5_context(nullptr, &EVP_MD_CTX_free);
  DigestContext sha512_context(nullptr, &EVP_MD_CTX_free);
  // The tuples carry pointers because a unique_ptr cannot be copied into the list. A context that
  // is not wanted stays null, which later tells both hash_to_end and the code below to leave it
  // out.
  for (auto [wanted, context, algorithm] :
       {std::tuple{md5, &md5_context, EVP_md5()}, std::tuple{sha512, &sha512_context, EVP_sha512()}}) {
    if (!wanted) continue;
    context->reset(EVP_MD_CTX_new());
    if (!*context || EVP_DigestInit_ex(context->get(), algorithm, nullptr) != 1) {
      return fail("digest could not be started");
    }
  }

  FileDigests digests;
  // On the heap, since a block this large could overrun a thread's stack.
  std::unique_ptr<unsigned char[]> block(new unsigned char[large_block_size]);
  auto read = hash_to_end(file.get(), {block.get(), large_block_size}, {md5_context.get(), sha512_context.get()});
  if (!read) return std::unexpected(read.error());
  digests.size = *read;
  if (md5_context) {
    auto text = finish_digest(md5_context.get(), false);
    if (!text) return std::unexpected(text.error());
    digests.md5_hex = std::move(*text);
  }
  if (sha512_context) {
    auto text = finish_digest(sha512_context.get(), true);
    if (!text) return std::unexpected(text.error());
    digests.sha512_base64 = std::move(*text);
  }
  return digests;
}

Result<std::string> calc_md5(const std::filesystem::path& path, bool to_base64) {
  return digest_file(path, EVP_md5(), to_base64);
}

Result<std::string> calc_sha512(const std::filesystem::path& path, bool to_base64) {
  return digest_file(path, EVP_sha512(), to_base64);
}

}  // namespace loftwise::util

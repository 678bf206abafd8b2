#pragma once
// Ed25519 keys and signatures on OpenSSL's EVP, in the forms a release travels in: a public
// key as Base64 of its raw 32 bytes (a build setting), a signature as Base64 of its raw
// 64 bytes (a .sig file beside the feed), a private key as a PKCS#8 PEM file, the form
// `openssl genpkey -algorithm ed25519` writes and `openssl pkeyutl -sign -rawin` reads.
#include <array>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::util {

inline constexpr std::size_t ed25519_public_key_bytes = 32;
inline constexpr std::size_t ed25519_signature_bytes = 64;

struct Ed25519PublicKey {
  std::array<unsigned char, ed25519_public_key_bytes> bytes{};
  std::string to_base64() const;
  bool operator==(const Ed25519PublicKey&) const = default;
};

// A build carries at most two public keys: the one releases are signed with now, and the
// next one during a change of keys.
inline constexpr std::size_t most_public_keys = 2;

// Reads a list of public keys, each Base64 of 32 raw bytes, separated by commas or blanks
// (or both). Empty text is an empty list. Fails, naming the offending entry, for an entry
// that is not such a key and for more than two keys.
Result<std::vector<Ed25519PublicKey>> read_public_keys(std::string_view text);

// Reads one signature text: Base64 of exactly 64 bytes (blanks and line breaks allowed).
Result<std::array<unsigned char, ed25519_signature_bytes>> read_signature(std::string_view text);

// True when `signature` is a valid Ed25519 signature of exactly `message` under `key`.
bool verify_ed25519(std::string_view message, std::span<const unsigned char, ed25519_signature_bytes> signature,
                    const Ed25519PublicKey& key);

// A private key held in memory; the bytes are wiped when it goes.
class Ed25519PrivateKey {
 public:
  // A new key from the system's random source.
  static Result<Ed25519PrivateKey> generate();
  // Reads a PKCS#8 PEM file holding an Ed25519 private key.
  static Result<Ed25519PrivateKey> read_file(const std::filesystem::path& path);
  // Reads the key a release is signed with, as read_file does, but only from a regular file
  // that is not a symbolic link and that neither group nor others may use (mode 0600 or
  // stricter): whoever can read the key can make every installer built with its public key
  // install anything. The refusal names the chmod that mends it.
  static Result<Ed25519PrivateKey> read_signing_file(const std::filesystem::path& path);

  // Writes the key as PKCS#8 PEM to a new file that only its owner may read or write
  // (mode 0600). Never replaces an existing file: a lost release key cannot be made again.
  Result<> write_new_file(const std::filesystem::path& path) const;

  Ed25519PublicKey public_key() const;
  // The raw 64-byte signature of exactly `message`.
  Result<std::array<unsigned char, ed25519_signature_bytes>> sign(std::string_view message) const;

  ~Ed25519PrivateKey();
  Ed25519PrivateKey(Ed25519PrivateKey&& other) noexcept;
  Ed25519PrivateKey& operator=(Ed25519PrivateKey&& other) noexcept;
  Ed25519PrivateKey(const Ed25519PrivateKey&) = delete;
  Ed25519PrivateKey& operator=(const Ed25519PrivateKey&) = delete;

 private:
  explicit Ed25519PrivateKey(void* key) : key_(key) {}
  // The key in PEM `text`, which is wiped; `path` names the file in errors.
  static Result<Ed25519PrivateKey> from_pem(std::string& text, const std::filesystem::path& path);
  void* key_ = nullptr;  // EVP_PKEY, kept out of this header
};

}  // namespace loftwise::util

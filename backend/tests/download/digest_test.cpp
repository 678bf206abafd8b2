// File digests against published vectors and against a one-shot digest of the same bytes.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <random>

#include "support.hpp"
#include "download/digest.hpp"

namespace loftwise::util {
namespace {

using loftwise::testing::TemporaryFolder;
using loftwise::testing::write_file;

// Reference value for the two size-sweep tests: the whole buffer goes through OpenSSL in a single
// call, so neither a file nor any cutting into blocks can affect it. The result is lowercase hex,
// or padded Base64 when base64 is set.
std::string one_shot(const EVP_MD* algorithm, std::string_view bytes, bool base64) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(bytes.data(), bytes.size(), digest, &length, algorithm, nullptr), 1);
  if (base64) {
    // EVP_EncodeBlock writes four characters for every three bytes begun, plus a closing NUL, so
    // the buffer needs one character more than the text. For MD5's 16 bytes that is 4 * 6 + 1 =
    // 25; the call returns 24, and the resize drops the NUL.
    std::string text(4 * ((length + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest, static_cast<int>(length))));
    return text;
  }
  std::string hex;
  // Two hex digits and the NUL that snprintf adds.
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

TEST(CalcMd5, Rfc1321TestSuite) {
  struct Vector {
    std::string message, hex;
  } vectors[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890", "57edf4a22be3c955ac49da2e2107b67a"},
  };
  TemporaryFolder folder;
  for (const auto& vector : vectors) {
    // Each message goes to the same path, so the write has to replace what was there; appended
    // messages would give the digest of their concatenation.
    auto path = folder.path() / "message";
    write_file(path, vector.message);
    EXPECT_EQ(calc_md5(path, false).value(), vector.hex) << vector.message;
  }
  write_file(folder.path() / "empty", "");
  EXPECT_EQ(calc_md5(folder.path() / "empty", true).value(), "1B2M2Y8AsgTpgAmY7PhCfg==");
}

TEST(CalcSha512, Fips180Examples) {
  TemporaryFolder folder;
  write_file(folder.path() / "abc", "abc");
  EXPECT_EQ(calc_sha512(folder.path() / "abc", false).value(),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  // These 112 bytes no longer fit one 128-byte SHA-512 block once the padding byte and the 16-byte
  // length are added (129 bytes), so the padding spills into a second block, which "abc" never
  // causes.
  write_file(folder.path() / "896",
             "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu");
  EXPECT_EQ(calc_sha512(folder.path() / "896", false).value(),
            "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018"
            "501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd26545e96e55b874be909");
  // The same digest in padded standard Base64, as feeds carry it.
  EXPECT_EQ(calc_sha512(folder.path() / "abc", true).value(),
            "3a81oZNherrMQXNJriBBMRLm+k6JqX6iCp7u5ktV05ohkpkqJ0/BqDa6PCOj/uu9RU1EI2Q86A4qmslPpUyknw==");
  // A file without bytes is valid input with a digest of its own, not an error.
  write_file(folder.path() / "empty", "");
  EXPECT_EQ(calc_sha512(folder.path() / "empty", false).value(),
            "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
            "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e");
}

// Sizes around the 8192-byte block: the digest must not depend on how the file is cut.
TEST(FileDigests, BlockBoundariesGiveTheOneShotDigest) {
  TemporaryFolder folder;
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 random(7);
  // The last size, 24581, is three full blocks and a tail of 5 bytes; 8192 and 16384 end exactly
  // on a block, where the next read finds nothing.
  for (std::size_t size : {0u, 1u, 8191u, 8192u, 8193u, 16384u, 3u * 8192u + 5u}) {
    std::string bytes(size, '\0');
    // The cast keeps the low eight bits, so NUL and newline bytes can turn up and must be hashed
    // like the others.
    for (char& byte : bytes) byte = static_cast<char>(random());
    auto path = folder.path() / ("file-" + std::to_string(size));
    write_file(path, bytes);
    for (bool base64 : {false, true}) {
      auto md5 = calc_md5(path, base64);
      auto sha512 = calc_sha512(path, base64);
      ASSERT_TRUE(md5 && sha512) << size;
      EXPECT_EQ(*md5, one_shot(EVP_md5(), bytes, base64)) << size;
      EXPECT_EQ(*sha512, one_shot(EVP_sha512(), bytes, base64)) << size;
      // 16 digest bytes make 32 hex digits or 24 Base64 characters; the 64 bytes of SHA-512 below
      // make 128 or 88.
      EXPECT_EQ(md5->size(), base64 ? 24u : 32u);
      EXPECT_EQ(sha512->size(), base64 ? 88u : 128u);
      if (base64) {
        // Both lengths leave one byte over after groups of three (16 = 5 * 3 + 1, 64 = 21 * 3 +
        // 1), hence two padding characters in each.
        EXPECT_TRUE(md5->ends_with("==") && sha512->ends_with("=="));
      } else {
        // Uppercase digits would fail here too, since the set holds only lowercase ones.
        EXPECT_EQ(md5->find_first_not_of("0123456789abcdef"), std::string::npos);
        EXPECT_EQ(sha512->find_first_not_of("0123456789abcdef"), std::string::npos);
      }
    }
  }
}

TEST(FileDigests, FileSystemErrorsAreReturned) {
  TemporaryFolder folder;
  for (bool base64 : {false, true}) {
    // On Linux a folder can be opened for reading and fails only when it is read, so this covers
    // an error from the read, while the missing file below covers one from the open.
    auto directory = calc_sha512(folder.path(), base64);
    ASSERT_FALSE(directory.has_value());
    EXPECT_EQ(directory.error().message, "Is a directory");
    auto md5_directory = calc_md5(folder.path(), base64);
    ASSERT_FALSE(md5_directory.has_value());
    EXPECT_EQ(md5_directory.error().message, "Is a directory");
    auto missing = calc_md5(folder.path() / "missing.zip", base64);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "No such file or directory");
  }
}

// One read for every digest a release names: the same digests as reading twice, around the
// large block, only those asked for, the byte count of what was read, and the read's errors.
TEST(FileDigests, OneReadGivesEachDigestAskedFor) {
  TemporaryFolder folder;
  std::mt19937 random(11);
  constexpr std::size_t block = 1024 * 1024;
  // The sizes are typed because a braced list in a range-for needs one element type; a plain 0
  // would be an int among std::size_t values. The last size, 2097159, is two blocks and 7 bytes.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, block - 1, block, block + 1, 2 * block + 7}) {
    std::string bytes(size, '\0');
    for (char& byte : bytes) byte = static_cast<char>(random());
    auto path = folder.path() / ("file-" + std::to_string(size));
    write_file(path, bytes);
    // Structured bindings name the two requests: both digests, MD5 alone, SHA-512 alone.
    for (auto [md5, sha512] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
      auto digests = compute_file_digests(path, md5, sha512);
      ASSERT_TRUE(digests) << size;
      EXPECT_EQ(digests->size, size);
      // Comparing optionals checks both sides at once: a digest asked for must be there and match,
      // and one not asked for must be absent. MD5 is expected in hex, SHA-512 in Base64.
      EXPECT_EQ(digests->md5_hex, md5 ? std::optional(one_shot(EVP_md5(), bytes, false)) : std::nullopt) << size;
      EXPECT_EQ(digests->sha512_base64, sha512 ? std::optional(one_shot(EVP_sha512(), bytes, true)) : std::nullopt) << size;
    }
  }
  auto directory = compute_file_digests(folder.path(), true, true);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message, "Is a directory");
  auto missing = compute_file_digests(folder.path() / "missing.zip", false, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "No such file or directory");
}

}  // namespace
}  // namespace loftwise::util

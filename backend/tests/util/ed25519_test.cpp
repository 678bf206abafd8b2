// Keys and signatures as text and Ed25519 itself: Base64, the RFC 8032 vectors, key lists,
// the private key file.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support.hpp"
#include "util/base64.hpp"
#include "util/ed25519.hpp"

namespace loftwise::util {
namespace {

std::string from_hex(std::string_view hex) {
  std::string bytes;
  for (std::size_t at = 0; at + 1 < hex.size(); at += 2)
    bytes += static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16));
  return bytes;
}

std::string base64_of(std::string_view bytes) {
  return encode_base64({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

TEST(Base64, DecodesOnlyCanonicalPaddedText) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", ""},
      {"Zg==", "f"},
      {"Zm8=", "fo"},
      {"Zm9v", "foo"},
      {"Zm9v\r\nYmFy\n", "foobar"},  // line breaks and blanks as tools wrap it
      {" Zm 9v ", "foo"},
      {"Zg=", std::nullopt},    // padding missing
      {"Zg", std::nullopt},
      {"Zh==", std::nullopt},   // padding bits not zero: a second spelling of "f"
      {"Zm9=", std::nullopt},
      {"Z===", std::nullopt},
      {"=Zg=", std::nullopt},
      {"Zg==Zg==", std::nullopt},  // padding in the middle
      {"Zm9v-_==", std::nullopt},  // the URL alphabet is another encoding
      {std::string("Zm9v\0", 5), std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(decode_base64(text), expected) << '"' << text << '"';
  for (const std::string& bytes : std::vector<std::string>{"", "f", "fo", "foo", "foob", std::string("\0\xff\x80", 3)}) {
    EXPECT_EQ(decode_base64(base64_of(bytes)), bytes);
  }
}

// RFC 8032, section 7.1, tests 1 and 2.
struct KnownAnswer {
  std::string public_key_hex, message_hex, signature_hex;
};
const KnownAnswer rfc8032[] = {
    {"d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
    {"3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
};

TEST(Ed25519, VerifiesTheRfcVectorsAndNothingElse) {
  for (const auto& vector : rfc8032) {
    auto keys = read_public_keys(base64_of(from_hex(vector.public_key_hex)));
    ASSERT_TRUE(keys.has_value() && keys->size() == 1);
    auto signature = read_signature(base64_of(from_hex(vector.signature_hex)));
    ASSERT_TRUE(signature.has_value());
    std::string message = from_hex(vector.message_hex);
    EXPECT_TRUE(verify_ed25519(message, *signature, keys->front())) << vector.message_hex;
    EXPECT_FALSE(verify_ed25519(message + "\n", *signature, keys->front()));
    auto flipped = *signature;
    flipped[10] ^= 1;
    EXPECT_FALSE(verify_ed25519(message, flipped, keys->front()));
  }
  // Each vector's signature under the other's key.
  auto first = read_public_keys(base64_of(from_hex(rfc8032[0].public_key_hex)));
  auto second_signature = read_signature(base64_of(from_hex(rfc8032[1].signature_hex)));
  EXPECT_FALSE(verify_ed25519(from_hex(rfc8032[1].message_hex), *second_signature, first->front()));
}

TEST(Ed25519, KeyListTakesOneOrTwoKeysSeparatedByCommasOrBlanks) {
  auto one = Ed25519PrivateKey::generate(), two = Ed25519PrivateKey::generate(), three = Ed25519PrivateKey::generate();
  ASSERT_TRUE(one && two && three);
  const std::string a = one->public_key().to_base64(), b = two->public_key().to_base64(), c = three->public_key().to_base64();
  struct Case {
    std::string text;
    std::size_t keys;  // expected count, when readable
    std::string error_holds;
  };
  const Case cases[] = {
      {"", 0, ""},
      {" , ", 0, ""},
      {a, 1, ""},
      {a + "," + b, 2, ""},
      {a + ", " + b, 2, ""},
      {" " + a + "\n" + b + " ", 2, ""},
      {a + "," + b + "," + c, 0, "more than 2 public keys"},
      {a.substr(0, 40), 0, "is not an Ed25519 public key"},
      {a + "AAAA", 0, "is not an Ed25519 public key"},  // 35 bytes
      {base64_of(std::string(64, 'x')), 0, "is not an Ed25519 public key"},
      {a + ";" + b, 0, "is not an Ed25519 public key"},
  };
  for (const auto& test : cases) {
    auto keys = read_public_keys(test.text);
    if (test.error_holds.empty()) {
      ASSERT_TRUE(keys.has_value()) << test.text << ": " << keys.error().message;
      EXPECT_EQ(keys->size(), test.keys) << test.text;
    } else {
      ASSERT_FALSE(keys.has_value()) << test.text;
      EXPECT_NE(keys.error().message.find(test.error_holds), std::string::npos) << keys.error().message;
    }
  }
  auto pair = read_public_keys(b + " " + a);
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(*pair, (std::vector<Ed25519PublicKey>{two->public_key(), one->public_key()}));
}

TEST(Ed25519, PrivateKeyFileIsOwnersOnlyAndNeverReplaced) {
  testing::TemporaryFolder folder;
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  auto path = folder.path() / "release.key";
  ASSERT_TRUE(key->write_new_file(path).has_value());
  struct stat status {};
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::string written = testing::read_file(path);
  EXPECT_TRUE(written.starts_with("-----BEGIN PRIVATE KEY-----\n")) << written;

  auto other = Ed25519PrivateKey::generate();
  auto refused = other->write_new_file(path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message.find("already exists"), std::string::npos) << refused.error().message;
  EXPECT_EQ(testing::read_file(path), written);

  auto read_back = Ed25519PrivateKey::read_file(path);
  ASSERT_TRUE(read_back.has_value()) << read_back.error().message;
  EXPECT_EQ(read_back->public_key(), key->public_key());
  auto signature = read_back->sign("feed bytes");
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(verify_ed25519("feed bytes", *signature, key->public_key()));
  EXPECT_FALSE(verify_ed25519("feed bytes", *signature, other->public_key()));

  testing::write_file(folder.path() / "not-a-key", "hello\n");
  EXPECT_FALSE(Ed25519PrivateKey::read_file(folder.path() / "not-a-key").has_value());
  EXPECT_FALSE(Ed25519PrivateKey::read_file(folder.path() / "missing").has_value());
}

// The key a release is signed with is read only from a file its owner alone may use, never
// through a link, and never by waiting on a FIFO put in its place.
TEST(Ed25519, SigningKeyFileMustBeTheOwnersAlone) {
  testing::TemporaryFolder folder;
  auto key = Ed25519PrivateKey::generate();
  ASSERT_TRUE(key.has_value());
  const auto path = folder.path() / "release.key";
  ASSERT_TRUE(key->write_new_file(path).has_value());
  std::filesystem::create_symlink(path, folder.path() / "link.key");
  ASSERT_EQ(::mkfifo((folder.path() / "fifo.key").c_str(), 0600), 0);

  const struct {
    std::filesystem::path file;
    unsigned mode;  // given to release.key first
    const char* says;  // empty: read
  } cases[] = {
      {path, 0600, ""},
      {path, 0400, ""},
      {path, 0644, "mode 0644"},
      {path, 0640, "run: chmod 600 "},
      {path, 0604, "run: chmod 600 "},
      {path, 0620, "run: chmod 600 "},
      {folder.path() / "link.key", 0600, "symbolic link"},
      {folder.path() / "fifo.key", 0600, "not a regular file"},
      {folder.path() / "missing.key", 0600, "No such file"},
  };
  for (const auto& test : cases) {
    std::filesystem::permissions(path, std::filesystem::perms(test.mode));
    auto read = Ed25519PrivateKey::read_signing_file(test.file);
    if (*test.says == '\0') {
      ASSERT_TRUE(read.has_value()) << test.file << " " << std::oct << test.mode << ": " << read.error().message;
      EXPECT_EQ(read->public_key(), key->public_key());
    } else {
      ASSERT_FALSE(read.has_value()) << test.file << " " << std::oct << test.mode;
      EXPECT_NE(read.error().message.find(test.says), std::string::npos) << read.error().message;
      EXPECT_NE(read.error().message.find(test.file.string()), std::string::npos) << read.error().message;
    }
  }
}

}  // namespace
}  // namespace loftwise::util

// Reading a problem report's log: the fields the service keeps from it, and the signature
// that groups failures by cause whatever address, size or path each machine met.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "reports/log_reading.hpp"

namespace loftwise::reports {
namespace {

struct SignatureCase {
  const char* name;
  const char* first;
  const char* second;
  bool same;
};

class FailureSignature : public ::testing::TestWithParam<SignatureCase> {};

TEST_P(FailureSignature, GroupsWhatDiffersOnlyInVariableParts) {
  const auto& [name, first, second, same] = GetParam();
  auto one = normalised_failure_text(first);
  auto other = normalised_failure_text(second);
  if (same) {
    EXPECT_EQ(one, other) << name;
  } else {
    EXPECT_NE(one, other) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FailureSignature,
    ::testing::Values(
        SignatureCase{"port, path and query of an address",
                      "download installer from http://127.0.0.1:4711/a/app.zip?t=2.10 error x",
                      "download installer from http://127.0.0.1:5822/release/other.zip?t=3 error x", true},
        SignatureCase{"user information and host case", "get https://bob:***@CDN.example.com/feed.yml error 404",
                      "get https://cdn.example.com/feed.yml error 404", true},
        SignatureCase{"another host is another cause", "get https://cdn-a.example.com/x error",
                      "get https://cdn-b.example.com/x error", false},
        SignatureCase{"sizes", "expected 3000215 bytes, got 12 bytes", "expected 42 bytes, got 7 bytes", true},
        SignatureCase{"sizes with units", "only 1.5 GiB free, 300 MiB needed", "only 20 MiB free, 2 GiB needed", true},
        SignatureCase{"hex digests", "md5 not match: 0123456789abcdef0123456789abcdef != 00000000000000000000000000000000",
                      "md5 not match: fedcba9876543210fedcba9876543210 != 11111111111111111111111111111111", true},
        SignatureCase{"base64 digests",
                      "SHA-512 of the downloaded file is q83vEjRWeJCrze8SNFZ4kA==, expected AbCdEf0123456789GhIjKl==",
                      "SHA-512 of the downloaded file is Zz9yXw8vUt7sRq6pOn5mLk==, expected Qq1Ww2Ee3Rr4Tt5Yy6Uu7I==", true},
        SignatureCase{"GUIDs", "lock 5f0c2a1e-4b7d-4c3e-9a8b-1c2d3e4f5a6b held", "lock 00000000-1111-4222-8333-444444444444 held",
                      true},
        SignatureCase{"paths, quoted and bare", "cannot write \"/Users/ann/Library/x.zip\": denied, see /tmp/a1/b",
                      "cannot write \"/Users/bob/Library/y.zip\": denied, see /var/tmp/c", true},
        SignatureCase{"numbers", "attempt 3/3 failed after 28 s", "attempt 1/3 failed after 7 s", true},
        SignatureCase{"status codes stay", "get http://a/x error HTTP status 404", "get http://a/x error HTTP status 503", false},
        SignatureCase{"exit codes stay", "exec 7z error, error code 1", "exec 7z error, error code 2", false},
        SignatureCase{"different words stay different", "Download failed", "Unknown file format.", false},
        SignatureCase{"plain words are not digests", "the extraction was interrupted unexpectedly",
                      "the extraction was interrupted unexpectedly", true}),
    [](const auto& test) {
      std::string name = test.param.name;
      for (auto& character : name) character = std::isalnum(static_cast<unsigned char>(character)) ? character : '_';
      return name;
    });

TEST(FailureSignature, KeepsTheWordsAndMarksWhatWasTakenOut) {
  EXPECT_EQ(normalised_failure_text("download installer from http://127.0.0.1:4711/app.zip error SHA-512 of 3000 bytes"),
            "download installer from http://127.0.0.1 error SHA-512 of <size>");
}

TEST(FailureSignature, JoinsEachDistinctCauseOnce) {
  EXPECT_EQ(failure_signature("Download failed",
                              {"Failed to download 1/3 http://a:1/x: timed out", "Failed to download 2/3 http://a:2/y: timed out",
                               "Failed to download files: Download failed"}),
            "Download failed <- Failed to download <n>/<n> http://a: timed out <- Failed to download files: Download failed");
}

// Two runs in one file, the installer's line format; the second one failed.
constexpr const char* two_runs =
    "[2026-12-01][10:00:00][loftwise][INFO] install music/streamrec/sonvera, name: Sonvera, com.sonvera, feed http://old/\n"
    "[2026-12-01][10:00:00][loftwise][ERROR] failed to install app: an older failure\n"
    "[2026-12-02][11:00:00][loftwise][INFO] install music/streamrec/sonvera, name: Sonvera, com.sonvera, feed http://new/\n"
    "[2026-12-02][11:00:00][loftwise::report][INFO] start get bug report config, com.sonvera.installer, 1.1.3\n"
    "[2026-12-02][11:00:01][loftwise][INFO] machine: macOS 14.2, arm64\n"
    "[2026-12-02][11:00:01][loftwise][INFO] get config finish, version: 2.10\n"
    "[2026-12-02][11:00:05][loftwise][ERROR] Failed to download 3/3 http://cdn:81/app.zip: timed out\n"
    "a continuation line that belongs to no record\n"
    "[2026-12-02][11:00:05][loftwise][ERROR] Failed to download files: Download failed\n"
    "[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: Download failed\n"
    "[2026-12-02][11:00:05][loftwise][INFO] report error to http://reports/reports\n";

TEST(InstallerLog, ReadsTheLastRun) {
  auto reading = read_installer_log(two_runs);
  EXPECT_EQ(reading.installer_version, "1.1.3");
  EXPECT_EQ(reading.product_version, "2.10");
  EXPECT_EQ(reading.system, "macOS 14.2");
  EXPECT_EQ(reading.architecture, "arm64");
  EXPECT_EQ(reading.stage, "Downloading");
  EXPECT_EQ(reading.failure, "Download failed");
  EXPECT_EQ(reading.causes, (std::vector<std::string>{"Failed to download 3/3 http://cdn:81/app.zip: timed out",
                                                      "Failed to download files: Download failed"}));
  EXPECT_EQ(reading.signature,
            "Download failed <- Failed to download <n>/<n> http://cdn: timed out <- Failed to download files: Download failed");
}

TEST(InstallerLog, TakesTheCauseLinesAfterTheFailure) {
  std::string log =
      "[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N, id, feed f\n"
      "[2026-12-02][11:00:00][loftwise][INFO] machine: Linux, x64\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] Failed to parse yml: get yml info failure\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] failed to install app: get yml info failure\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] cause: get http://a:81/feed.yml error HTTP status 404\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] cause: get http://b:82/config/x/latest-mac.yml error HTTP status 404\n"
      "[2026-12-02][11:00:03][loftwise][INFO] report error to http://r/reports\n";
  auto reading = read_installer_log(log);
  EXPECT_EQ(reading.system, "Linux");
  EXPECT_EQ(reading.architecture, "x64");
  EXPECT_EQ(reading.stage, "Parsing");
  EXPECT_EQ(reading.signature,
            "get yml info failure <- get http://a error HTTP status 404 <- get http://b error HTTP status 404");
}

TEST(InstallerLog, StageFollowsTheRun) {
  std::string log =
      "[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N, id, feed f\n"
      "[2026-12-02][11:00:01][loftwise][INFO] get config finish, version: 3\n"
      "[2026-12-02][11:00:02][loftwise][INFO] Download finished\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] Failed to run installer\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] failed to install app: exec 7z error\n";
  auto reading = read_installer_log(log);
  EXPECT_EQ(reading.stage, "Installing");
  EXPECT_EQ(reading.signature, "exec 7z error <- Failed to run installer");
}

TEST(InstallerLog, AHugeFailureLineIsCutBeforeItIsRead) {
  std::string log =
      "[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N, id, feed f\n"
      "[2026-12-02][11:00:03][loftwise][ERROR] failed to install app: http://" +
      std::string(std::size_t{4} << 20, 'a') + "\n";
  for (int cause = 0; cause < 100; ++cause) {
    log += "[2026-12-02][11:00:03][loftwise][ERROR] cause: " + std::to_string(cause) + " " +
           std::string(std::size_t{1} << 20, '/') + "\n";
  }
  auto reading = read_installer_log(log);
  EXPECT_EQ(reading.failure.size(), 2000U);
  EXPECT_EQ(reading.causes.size(), 16U);
  EXPECT_LT(reading.signature.size(), 17U * 2000U);
}

TEST(InstallerLog, WithoutAFailureLineIsUnreadable) {
  for (const std::string& log : {std::string(), std::string("\x01\x02\xff binary"),
                                 std::string("[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N\n"),
                                 std::string("[2026-12-02][11:00:00][loftwise][INFO] failed to install app: at info level\n")}) {
    auto reading = read_installer_log(log);
    EXPECT_EQ(reading.signature, unreadable_log_signature) << log;
    EXPECT_TRUE(reading.failure.empty());
  }
}

}  // namespace
}  // namespace loftwise::reports

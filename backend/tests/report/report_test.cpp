// The problem report against a loopback report endpoint and receiver: what the endpoint's
// answers lead to, what the upload carries (checked with our own multipart reader and the
// real gzip program), and how the exchanges end when the server misbehaves.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "util/build_settings.hpp"
#include "fakes/report_server.hpp"
#include "report/gzip.hpp"
#include "report/problem_report.hpp"
#include "support.hpp"
#include "util/logging.hpp"

namespace loftwise::report {
namespace {

using namespace std::chrono_literals;
using testing::FakeReportServer;

report::ReportExchangeSettings settings_for(const FakeReportServer& server,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
  return {server.origin(), {timeout, timeout}};
}

// zlib's own gzip reader; insists on exactly one member that uses all the input.
std::optional<std::string> gunzip_single_member(const std::vector<std::uint8_t>& compressed) {
  z_stream stream{};
  if (inflateInit2(&stream, 15 + 16) != Z_OK) return std::nullopt;
  stream.next_in = const_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  std::string output;
  char buffer[16384];
  int status = Z_OK;
  while (status == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    status = inflate(&stream, Z_NO_FLUSH);
    output.append(buffer, sizeof buffer - stream.avail_out);
  }
  bool whole = status == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return output;
}

// The gzip program, as a report server would run it.
std::optional<std::string> gunzip_with_program(const std::string& compressed) {
  testing::TemporaryFolder folder;
  auto packed = folder.path() / "upload.gz";
  testing::write_file(packed, compressed);
  auto command = "gzip -dc '" + packed.string() + "' > '" + (folder.path() / "upload").string() + "'";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  return testing::read_file(folder.path() / "upload");
}

const std::vector<std::uint8_t> expected_gzip_header = {0x1F, 0x8B, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF};

// ---- compression ----------------------------------------------------------------------------

TEST(CompressFileToBytes, MakesOneGzipMemberWithTheFixedHeader) {
  std::string varied;
  for (int line = 0; line < 20000; ++line)
    varied += "[2024-05-06][13:45:10][loftwise][INFO] line " + std::to_string(line * 7919 % 10007) + "\n";
  struct Case {
    const char* label;
    std::string content;
  };
  std::vector<Case> cases = {{"empty file", ""},
                             {"one line", "[2024-05-06][13:45:10][loftwise][INFO] quit app\n"},
                             {"binary bytes", std::string("\0\xff\x1f\x8b\r\n", 6)},
                             {"log larger than a deflate window", varied}};
  testing::TemporaryFolder folder;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    auto path = folder.path() / "input.log";
    testing::write_file(path, test_case.content);
    auto compressed = report::compress_file_to_bytes(path);
    ASSERT_TRUE(compressed) << compressed.error().text();
    ASSERT_GE(compressed->size(), 18u);
    EXPECT_EQ(std::vector<std::uint8_t>(compressed->begin(), compressed->begin() + 10), expected_gzip_header);
    EXPECT_EQ(gunzip_single_member(*compressed), test_case.content);
  }
}

TEST(CompressFileToBytes, UsesDeflateLevelSix) {
  // Level 6 is what the receiving side has always seen; zlib's output is deterministic for
  // a level, so the deflate data must equal a plain level-6 raw deflate of the same bytes.
  std::string content;
  for (int index = 0; index < 5000; ++index) content += std::to_string(index * 31 % 977) + " abcabcabd\n";
  testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "input.log", content);
  auto compressed = report::compress_file_to_bytes(folder.path() / "input.log");
  ASSERT_TRUE(compressed);

  z_stream stream{};
  ASSERT_EQ(deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> raw(deflateBound(&stream, content.size()));
  stream.next_in = reinterpret_cast<Bytef*>(content.data());
  stream.avail_in = static_cast<uInt>(content.size());
  stream.next_out = raw.data();
  stream.avail_out = static_cast<uInt>(raw.size());
  ASSERT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
  raw.resize(raw.size() - stream.avail_out);
  deflateEnd(&stream);
  EXPECT_EQ(std::vector<std::uint8_t>(compressed->begin() + 10, compressed->end() - 8), raw);
}

TEST(CompressFileToBytes, MissingFileIsAnError) {
  testing::TemporaryFolder folder;
  EXPECT_FALSE(report::compress_file_to_bytes(folder.path() / "absent.log"));
}

// The log goes out with the report: a link planted at its path must not send the file it
// points to.
TEST(CompressFileToBytes, ALinkIsNotFollowed) {
  testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "secret", "not for the vendor");
  std::filesystem::create_symlink(folder.path() / "secret", folder.path() / "Product Installer.log");
  auto compressed = report::compress_file_to_bytes(folder.path() / "Product Installer.log");
  EXPECT_FALSE(compressed.has_value());
}

// ---- the report endpoint ----------------------------------------------------------------------

TEST(GetBugReportConfig, AcceptsOnlyVersionTwoWithAnAddress) {
  struct Case {
    const char* label;
    int status;
    std::string body;
    std::optional<std::string> address;  // nothing: no address
    bool failure_line;                   // "Failed to get bug report config" logged
  };
  const std::vector<Case> cases = {
      {"version 2", 200, R"({"version": 2, "server_url": "https://reports.example/up"})", "https://reports.example/up", false},
      {"another 2xx status", 203, R"({"version": 2, "server_url": "https://r.example/up"})", "https://r.example/up", false},
      {"extra keys", 200,
       R"({"msg": "ok", "version": 2, "extra": {"version": 9, "list": [1, {"a": 1}]}, "server_url": "https://r.example/x", "b": {"a": 2}})",
       "https://r.example/x", false},
      {"version 1", 200, R"({"version": 1, "server_url": "https://r.example/up"})", std::nullopt, true},
      {"empty address", 200, R"({"version": 2, "server_url": ""})", std::nullopt, true},
      {"status 500 with a usable body", 500, R"({"version": 2, "server_url": "https://r.example/up"})", std::nullopt, true},
      {"status 404", 404, "not here", std::nullopt, true},
      {"duplicated address", 200, R"({"version": 2, "server_url": "https://a.example", "server_url": "https://b.example"})",
       std::nullopt, true},
      {"duplicated version, last one 2", 200, R"({"version": 1, "server_url": "https://a.example", "version": 2})", std::nullopt,
       true},
      {"duplicated key in an extra object", 200, R"({"version": 2, "server_url": "https://a.example", "x": {"k": 1, "k": 2}})",
       std::nullopt, true},
      {"version as text", 200, R"({"version": "2", "server_url": "https://a.example"})", std::nullopt, true},
      {"version above 32 bits that wraps to 2", 200, R"({"version": 4294967298, "server_url": "https://a.example"})",
       std::nullopt, true},
      {"negative version", 200, R"({"version": -2, "server_url": "https://a.example"})", std::nullopt, true},
      {"fractional version", 200, R"({"version": 2.0, "server_url": "https://a.example"})", std::nullopt, true},
      {"address not a string", 200, R"({"version": 2, "server_url": 7})", std::nullopt, true},
      {"missing address", 200, R"({"version": 2})", std::nullopt, true},
      {"an array", 200, R"([{"version": 2, "server_url": "https://a.example"}])", std::nullopt, true},
      {"not JSON", 200, "<html>busy</html>", std::nullopt, true},
      {"two documents", 200, R"({"version": 2, "server_url": "https://a.example"} {})", std::nullopt, true},
      // A usable answer, but padded past what is read into memory.
      {"over 64 KiB", 200, R"({"version": 2, "server_url": "https://a.example")" + std::string(70 * 1024, ' ') + "}",
       std::nullopt, true},
      {"just under 64 KiB", 200, R"({"version": 2, "server_url": "https://a.example")" + std::string(60 * 1024, ' ') + "}",
       "https://a.example", false},
  };
  FakeReportServer server;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    server.answer_config(test_case.status, test_case.body);
    logging::Capture capture;
    auto address = report::get_bug_report_config("com.example.app", "1.1.3", settings_for(server));
    if (test_case.address) {
      ASSERT_TRUE(address) << address.error().text();
      EXPECT_EQ(*address, *test_case.address);
    } else {
      EXPECT_FALSE(address);
    }
    EXPECT_EQ(capture.count("Failed to get bug report config"), test_case.failure_line ? 1u : 0u);
    if (test_case.body.size() > report::largest_report_config_bytes) {
      EXPECT_EQ(address.error().text(), "Failed to get bug report config: the answer is larger than 64 KiB");
    }
    EXPECT_TRUE(capture.contains("start get bug report config, com.example.app.installer, 1.1.3"));
  }
}

TEST(GetBugReportConfig, AsksWithTheThreeFormEncodedPairsAndNoUserAgent) {
  FakeReportServer server;
  server.answer_config_with_own_upload_url();
  ASSERT_TRUE(report::get_bug_report_config("com.example.app", "1.1.3 beta&more", settings_for(server)));
  auto requests = server.config_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/bugreport/BugReport.php");
  auto query = requests[0].target.substr(requests[0].target.find('?') + 1);
  auto pairs = testing::decode_form_query(query);
  std::ranges::sort(pairs);  // the order of the pairs is not part of the exchange
  std::vector<std::pair<std::string, std::string>> expected = {
      {"appIdentifier", "com.example.app.installer"}, {"reqType", "getconfig"}, {"versionNubmer", "1.1.3 beta&more"}};
  EXPECT_EQ(pairs, expected) << requests[0].target;
  EXPECT_NE(query.find("versionNubmer=1.1.3+beta%26more"), std::string::npos) << query;
  EXPECT_FALSE(requests[0].header("User-Agent"));
}

TEST(GetBugReportConfig, UnreachableEndpointGivesNoAddressAndNoFailureLine) {
  std::string origin;
  {
    FakeReportServer gone;
    origin = gone.origin();
  }
  logging::Capture capture;
  EXPECT_FALSE(report::get_bug_report_config("com.example.app", "1.1.3", {origin, {1s, 1s}}));
  EXPECT_EQ(capture.count("Failed to get bug report config"), 0u);
}

TEST(GetBugReportConfig, SilentEndpointGivesUpAfterTheReadTimeout) {
  FakeReportServer server;
  server.answer_config(200, R"({"version": 2, "server_url": "https://a.example"})", 20s);
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(report::get_bug_report_config("com.example.app", "1.1.3", settings_for(server, 700ms)));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 600ms);
  EXPECT_LT(waited, 5s);
}

// ---- the upload ---------------------------------------------------------------------------------

class ReportUpload : public ::testing::Test {
 protected:
  // The log where the logging facility puts it for appId "com.example.app" and name "Example".
  void SetUp() override {
    log_file_ = state_.path() / "com.example.app.installer" / "Example Installer.log";
    std::filesystem::create_directories(log_file_.parent_path());
    for (int line = 0; line < 500; ++line)
      log_content_ += "[2024-05-06][13:45:10][loftwise][INFO] step " + std::to_string(line) + "\n";
    log_content_ += "[2024-05-06][13:45:11][loftwise][ERROR] failed to install app: Download failed\n";
    testing::write_file(log_file_, log_content_);
  }

  Result<> send(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return report::report_error_to_server(server_.upload_url(), "com.example.app", "Example", "1.1.3",
                                          settings_for(server_, timeout));
  }

  testing::TemporaryFolder state_;
  testing::ScopedEnvironment state_home_{"XDG_STATE_HOME", state_.path().c_str()};
  std::filesystem::path log_file_;
  std::string log_content_;
  FakeReportServer server_;
};

TEST_F(ReportUpload, SendsTheFormPartsInOrderWithTheCompressedLog) {
  logging::Capture capture;
  ASSERT_TRUE(send());
  auto uploads = server_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_FALSE(uploads[0].header("User-Agent"));
  auto content_type = uploads[0].header("Content-Type").value_or("");
  auto parts = testing::parse_form_data(content_type, uploads[0].body);
  ASSERT_TRUE(parts) << content_type << "\n" << uploads[0].body.substr(0, 400);

  std::vector<std::string> names;
  for (const auto& part : *parts) names.push_back(part.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app_id", "app_detail_name", "app_version", "email", "error_code", "os_type", "guid",
                                             "uid", "upload1"}));
  ASSERT_EQ(parts->size(), 9u);
  const std::vector<std::pair<std::size_t, std::string>> texts = {{0, "com.example.app.installer"},
                                                                  {1, "Example"},
                                                                  {2, "1.1.3"},
                                                                  {3, std::string(settings::report_email)},
                                                                  {4, "9999"},
                                                                  {5, "mac"},
                                                                  {7, "00:00:00:00:00:00"}};
  for (const auto& [index, text] : texts) {
    EXPECT_EQ((*parts)[index].content, text) << (*parts)[index].name;
    EXPECT_FALSE((*parts)[index].file_name) << (*parts)[index].name;
  }
  EXPECT_TRUE(
      std::regex_match((*parts)[6].content, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << (*parts)[6].content;

  const auto& file = (*parts)[8];
  EXPECT_EQ(file.file_name, "com.example.app.installer-mac.zip");
  // The file part has no Content-Type of its own: only its Content-Disposition line.
  EXPECT_EQ(file.header_lines,
            (std::vector<std::string>{
                R"(Content-Disposition: form-data; name="upload1"; filename="com.example.app.installer-mac.zip")"}));
  ASSERT_GE(file.content.size(), 10u);
  EXPECT_EQ(std::vector<std::uint8_t>(file.content.begin(), file.content.begin() + 10), expected_gzip_header);
  EXPECT_EQ(gunzip_with_program(file.content), log_content_);

  EXPECT_TRUE(capture.contains("log path is \"" + log_file_.string() + "\""));
  EXPECT_EQ(capture.count("report data sent successfully!"), 1u);
}

// The log goes to the vendor whole: whatever secret an address in a line held, the report
// carries none of it, as the log is masked when it is written.
TEST_F(ReportUpload, CarriesNoSecretOfALoggedAddress) {
  // Each secret spelled with "s3cret" in it.
  const std::string_view lines[] = {
      "start get feed info from https://bob:s3cret@cdn.example/latest-mac.yml",
      "start get feed info from https://ghp_s3cret@cdn.example/latest-mac.yml",
      "Failed to download 1/3 https://cdn.example/app.zip?Signature=s3cret&t=2.0: timeout",
      "Failed to download 2/3 https://cdn.example/app.zip?s3cret-signature&t=2.0: timeout",
      "postStateToTracker https://track.example/done#access_token=s3cret",
      "get https://bob:pa#s3cret@cdn.example/latest-mac.yml error HTTP status 401",
      "get https://bob:pa?s3cret@cdn.example/latest-mac.yml error HTTP status 401",
      "get https://bob:pa@s3cret@cdn.example/latest-mac.yml error HTTP status 401",
      "use http proxy: bob:s3cret@proxy.example:3128",
  };
  ASSERT_TRUE(logging::start(log_file_, false));
  for (std::string_view line : lines) logging::root().info("{}", line);
  logging::root().error("failed to install app: Download failed");
  logging::stop_console();

  ASSERT_TRUE(send());
  auto uploads = server_.uploads();
  ASSERT_EQ(uploads.size(), 1u);
  auto parts = testing::parse_form_data(uploads[0].header("Content-Type").value_or(""), uploads[0].body);
  ASSERT_TRUE(parts && parts->size() == 9u);
  ASSERT_EQ((*parts)[8].name, "upload1");
  auto uploaded_log = gunzip_with_program((*parts)[8].content);
  ASSERT_TRUE(uploaded_log);
  EXPECT_TRUE(uploaded_log->starts_with(log_content_));
  EXPECT_EQ(uploaded_log->find("s3cret"), std::string::npos) << *uploaded_log;
  // What the lines were about is still there to read.
  EXPECT_NE(uploaded_log->find("] start get feed info from https://***@cdn.example/latest-mac.yml\n"), std::string::npos);
  EXPECT_NE(uploaded_log->find("] use http proxy: ***@proxy.example:3128\n"), std::string::npos);
}

TEST_F(ReportUpload, EveryReportHasItsOwnGuid) {
  ASSERT_TRUE(send());
  ASSERT_TRUE(send());
  auto uploads = server_.uploads();
  ASSERT_EQ(uploads.size(), 2u);
  auto first = testing::parse_form_data(uploads[0].header("Content-Type").value_or(""), uploads[0].body);
  auto second = testing::parse_form_data(uploads[1].header("Content-Type").value_or(""), uploads[1].body);
  ASSERT_TRUE(first && second);
  ASSERT_EQ((*first)[6].name, "guid");
  EXPECT_NE((*first)[6].content, (*second)[6].content);
  EXPECT_EQ((*first)[4].content, (*second)[4].content);
}

TEST_F(ReportUpload, RejectionIsLoggedOnceAndNotRetried) {
  server_.answer_uploads(500);
  logging::Capture capture;
  EXPECT_TRUE(send());
  EXPECT_EQ(server_.uploads().size(), 1u);
  EXPECT_EQ(capture.count("Failed to send form data: "), 1u);
  EXPECT_TRUE(capture.contains("Failed to send form data: 500 Internal Server Error"));
  EXPECT_FALSE(capture.contains("report data sent successfully!"));
}

// Only the answer's status matters: a receiver whose answer never ends is not read past
// 64 KiB, so it can neither hold the installer nor fill its memory.
TEST_F(ReportUpload, AnAnswerWithoutEndIsNotReadPast64KiB) {
  auto written = server_.answer_uploads_without_end();
  logging::Capture capture;
  EXPECT_TRUE(send());
  EXPECT_TRUE(capture.contains("report data sent successfully!"));
  // What the kernel's buffers took beside the 64 KiB read; far below the half gigabyte offered.
  EXPECT_LT(written->load(), 32u * 1024 * 1024);
}

TEST_F(ReportUpload, SilentReceiverIsGivenUpAfterTheReadTimeout) {
  server_.silence_uploads();
  logging::Capture capture;
  auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(send(700ms));
  auto waited = std::chrono::steady_clock::now() - started;
  EXPECT_GE(waited, 600ms);
  EXPECT_LT(waited, 5s);
  EXPECT_EQ(server_.uploads().size(), 1u);
  EXPECT_FALSE(capture.contains("report data sent successfully!"));
  EXPECT_FALSE(capture.contains("Failed to send form data"));
}

TEST_F(ReportUpload, NothingIsSentWithoutALogFile) {
  std::filesystem::remove(log_file_);
  logging::Capture capture;
  EXPECT_FALSE(send());
  EXPECT_TRUE(server_.uploads().empty());
  EXPECT_FALSE(capture.contains("report data sent"));
  EXPECT_FALSE(capture.contains("Failed to send form data"));
}

TEST_F(ReportUpload, UnreachableReceiverIsAnErrorWithoutALine) {
  std::string gone_url;
  {
    FakeReportServer gone;
    gone_url = gone.upload_url();
  }
  logging::Capture capture;
  EXPECT_FALSE(report::report_error_to_server(gone_url, "com.example.app", "Example", "1.1.3", settings_for(server_, 1s)));
  EXPECT_FALSE(capture.contains("report data sent"));
  EXPECT_FALSE(capture.contains("Failed to send form data"));
}

TEST_F(ReportUpload, OnlyWebAddressesAreUsed) {
  // The upload address comes from the network; a file: address must not make us write files.
  auto target = state_.path() / "written";
  EXPECT_FALSE(report::report_error_to_server("file://" + target.string(), "com.example.app", "Example", "1.1.3",
                                              settings_for(server_, 1s)));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ReportUpload, NamesThatLeaveTheLogFolderSendNothing) {
  // Another readable file that a name could walk to, with or without a NUL cutting the rest.
  testing::write_file(state_.path() / "secret Installer.log", "not the installer's log");
  using namespace std::string_literals;
  const std::pair<std::string, std::string> names[] = {
      {"com.example.app", "../secret"},
      {"com.example.app", "Example\0/../../secret"s},
      {"..", "Example"},
      {"com.example.app/..", "secret"},
  };
  for (const auto& [app_id, name] : names) {
    EXPECT_FALSE(report::report_error_to_server(server_.upload_url(), app_id, name, "1.1.3", settings_for(server_, 1s)));
  }
  EXPECT_TRUE(server_.uploads().empty());
}

}  // namespace
}  // namespace loftwise::report

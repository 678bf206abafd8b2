// The component download: attempts, the digest check by the digest's form, the alternate
// digest when the same wrong file arrives twice, and a folder of its own per component,
// against servers on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <optional>

#include "download/component_download.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "support.hpp"
#include "download/digest.hpp"
#include "util/logging.hpp"

namespace loftwise {
namespace {

using testing::HttpServer;
using testing::RecordedRequest;
using testing::Reply;
using testing::make_test_content;
using testing::read_file;

// Collects the progress pairs as the install pipeline's queue would.
struct ProgressLog {
  util::Sender<download::ProgressUpdate> sender;
  std::future<std::vector<download::ProgressUpdate>> updates;
  ProgressLog() {
    auto [pairs, receiver] = util::make_channel<download::ProgressUpdate>(100);
    sender = std::move(pairs);
    updates = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
      std::vector<download::ProgressUpdate> all;
      while (auto update = receiver.receive()) all.push_back(std::move(*update));
      return all;
    });
  }
  // The collecting thread ends only once the channel closes.
  ~ProgressLog() { sender.close(); }
  std::vector<download::ProgressUpdate> finish() {
    sender.close();
    return updates.get();
  }
};

class ComponentDownload : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_debug(true); }
  void TearDown() override { logging::set_debug(false); }

  std::string digest_of(const std::string& content, bool md5) {
    auto file = folder.path() / "digest-source";
    testing::write_file(file, content);
    auto digest = md5 ? util::calc_md5(file, false) : util::calc_sha512(file, true);
    return digest.value();
  }

  parser::Component component(std::string role, std::string path, std::string md5, std::string version = "2.0") {
    return parser::Component{std::move(role), std::move(version), server.url(path), std::move(md5), 1000};
  }

  // The alternate feed on the configuration server, listing `components` (YAML lines).
  void serve_alternate_feed(const std::string& components) {
    server.serve("/config/latest-mac.yml", Reply::text("version: 9.9\n"
                                                       "files:\n"
                                                       "  - url: product.zip\n"
                                                       "    sha512: c2hh\n"
                                                       "    size: 10\n"
                                                       "componments:\n" +
                                                       components));
  }
  std::string alternate_location() { return server.url("/config/latest-mac.yml"); }

  LocalComponent run(const parser::Component& wanted, ProgressLog& progress) {
    return download_componment(wanted, cache().string(), alternate_location(), progress.sender);
  }
  std::filesystem::path cache() const { return folder.path() / "installer-cache"; }

  testing::ScopedEnvironment no_http_proxy{"HTTP_PROXY", nullptr}, no_lower_http_proxy{"http_proxy", nullptr};
  testing::ScopedEnvironment no_https_proxy{"HTTPS_PROXY", nullptr}, no_lower_https_proxy{"https_proxy", nullptr};
  HttpServer server;
  testing::TemporaryFolder folder;
};

TEST_F(ComponentDownload, FileMatchingItsDigestIsAcceptedAtOnce) {
  const std::string content = make_test_content(3000, 11);
  struct Case {
    std::string name;
    std::string md5;
  };
  const std::vector<Case> cases = {
      {"md5 in lower-case hex", digest_of(content, true)},
      {"sha-512 in base64", digest_of(content, false)},
      {"no digest: not verified", ""},
  };
  server.serve("/files/Fonts.ZIP", Reply::text(content));
  for (const auto& each : cases) {
    server.clear_requests();
    logging::Capture log;
    ProgressLog progress;
    auto wanted = component("fonts", "/files/Fonts.ZIP", each.md5);
    LocalComponent record = run(wanted, progress);

    ASSERT_TRUE(record.path.has_value()) << each.name;
    EXPECT_EQ(*record.path, (cache() / "fonts" / "fonts.zip").string()) << each.name;
    EXPECT_TRUE(read_file(*record.path) == content) << each.name;
    EXPECT_EQ(record.role, "fonts");
    EXPECT_EQ(record.version, "2.0");
    EXPECT_EQ(record.size, 1000u);  // the feed's figure, not the file's
    EXPECT_EQ(record.md5, each.md5);
    EXPECT_EQ(server.requests_for("/files/Fonts.ZIP").size(), 2u) << each.name;  // probe and one range
    EXPECT_EQ(server.requests_for("/files/Fonts.ZIP")[0].target, "/files/Fonts.ZIP?t=2.0");
    EXPECT_TRUE(log.contains("start download component fonts 2.0, url: " + wanted.url + " md5: " + each.md5));
    EXPECT_TRUE(log.contains("try download 1/3 fonts"));
    EXPECT_FALSE(log.contains("try download 2/3 fonts"));
    EXPECT_FALSE(log.contains("md5 not match"));
    EXPECT_TRUE(log.contains("end download component fonts"));
    EXPECT_EQ(progress.finish().back(), (download::ProgressUpdate{"fonts", content.size()}));
  }
}

TEST_F(ComponentDownload, StaleDigestIsReplacedFromTheAlternateFeed) {
  const std::string content = make_test_content(2000, 12);
  const std::string right = digest_of(content, true);
  const std::string stale = std::string(32, 'a');
  server.serve("/files/fonts.zip", Reply::text(content));
  serve_alternate_feed("  - {role: fonts, version: '2.0', url: fonts.zip, md5: " + right + ", size: 2000}\n");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", stale), progress);

  ASSERT_TRUE(record.path.has_value());
  EXPECT_EQ(record.md5, right);
  EXPECT_EQ(log.count("fonts md5 not match: " + right + " != " + stale), 2u);
  EXPECT_EQ(log.count("fonts get md5 from alternate url: " + right), 1u);
  EXPECT_TRUE(log.contains("try download 3/3 fonts"));
  // The lookup follows the second mismatch, before the third attempt.
  auto messages = log.messages();
  auto position = [&](const std::string& text) {
    return std::find_if(messages.begin(), messages.end(), [&](const auto& line) { return line.find(text) != std::string::npos; }) -
           messages.begin();
  };
  EXPECT_LT(position("try download 2/3 fonts"), position("get md5 from alternate url"));
  EXPECT_LT(position("get md5 from alternate url"), position("try download 3/3 fonts"));
  // Three attempts, each counting from 0 again.
  std::vector<std::uint64_t> attempt_ends;
  for (const auto& [role, total] : progress.finish())
    if (total == content.size()) attempt_ends.push_back(total);
  EXPECT_EQ(attempt_ends.size(), 3u);
  EXPECT_EQ(server.requests_for("/config/latest-mac.yml").size(), 1u);
}

TEST_F(ComponentDownload, AlternateFeedWithoutTheRoleLeavesTheComponentUnverified) {
  const std::string content = make_test_content(2000, 13);
  const std::string computed = digest_of(content, true);
  const std::string stale = std::string(32, 'b');
  server.serve("/files/fonts.zip", Reply::text(content));
  serve_alternate_feed("  - {role: sounds, version: '1', url: sounds.zip, md5: '', size: 1}\n");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", stale), progress);

  EXPECT_FALSE(record.path.has_value());
  EXPECT_EQ(record.md5, stale);
  EXPECT_EQ(log.count("fonts md5 not match: " + computed + " != " + stale), 3u);
  // After the second attempt and again after the third, as the same file keeps arriving.
  EXPECT_EQ(log.count("get md5 from alternate url error"), 2u);
  EXPECT_TRUE(log.contains("end download component fonts"));
}

TEST_F(ComponentDownload, UpperCaseDigestIsAMismatch) {
  const std::string content = make_test_content(1500, 14);
  std::string upper = digest_of(content, true);
  std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
  server.serve("/files/fonts.zip", Reply::text(content));
  server.serve("/config/latest-mac.yml", Reply::text("not here", 404));
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", upper), progress);
  EXPECT_FALSE(record.path.has_value());
}

TEST_F(ComponentDownload, DifferentWrongFilesNeverAskTheAlternateFeed) {
  // Each attempt (a probe and a range request) gets content of its own.
  server.handle("/files/fonts.zip", [](const RecordedRequest&, std::size_t index) {
    return Reply::text(make_test_content(1000, 100 + static_cast<std::uint32_t>(index / 2)));
  });
  serve_alternate_feed("  - {role: fonts, version: '2.0', url: fonts.zip, md5: '', size: 1}\n");
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", std::string(32, 'c')), progress);

  EXPECT_FALSE(record.path.has_value());
  EXPECT_EQ(log.count("fonts md5 not match: "), 3u);
  EXPECT_FALSE(log.contains("alternate url"));
  EXPECT_TRUE(server.requests_for("/config/latest-mac.yml").empty());
}

TEST_F(ComponentDownload, EveryDownloadFailing) {
  server.serve("/files/fonts.zip", Reply::text("no", 404));
  logging::Capture log;
  ProgressLog progress;
  auto wanted = component("fonts", "/files/fonts.zip", "");
  LocalComponent record = run(wanted, progress);

  EXPECT_FALSE(record.path.has_value());
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_EQ(log.count("Failed to download " + std::to_string(attempt) + "/3 " + wanted.url + ": download error"), 1u);
  EXPECT_TRUE(log.contains("end download component fonts"));
  EXPECT_TRUE(progress.finish().empty());
}

TEST_F(ComponentDownload, UnusableProxyMeansNoRequestAtAll) {
  testing::ScopedEnvironment unusable_proxy{"HTTP_PROXY", ""};
  server.serve("/files/fonts.zip", Reply::text("content"));
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", ""), progress);

  EXPECT_FALSE(record.path.has_value());
  EXPECT_EQ(log.count("Failed to build request client: "), 1u);
  EXPECT_TRUE(log.contains("end download component fonts"));
  EXPECT_FALSE(log.contains("try download"));
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(ComponentDownload, DownloadsThroughTheHttpProxyOfTheEnvironment) {
  testing::TinyProxy proxy;
  testing::ScopedEnvironment through_proxy{"HTTP_PROXY", proxy.address().c_str()};
  const std::string content = make_test_content(200000, 15);
  server.serve("/files/fonts.zip", Reply::text(content));
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip", digest_of(content, true)), progress);

  ASSERT_TRUE(record.path.has_value());
  EXPECT_TRUE(read_file(*record.path) == content);
  // The probe and the range request both went through the proxy.
  auto proxied = proxy.requests();
  EXPECT_EQ(std::count_if(proxied.begin(), proxied.end(),
                          [&](const std::string& line) { return line.find("/files/fonts.zip?t=2.0") != std::string::npos; }),
            2);
}

TEST_F(ComponentDownload, VersionIsAppendedEvenAfterAnExistingQuery) {
  server.serve("/files/fonts.zip", Reply::text("content"));
  ProgressLog progress;
  LocalComponent record = run(component("fonts", "/files/fonts.zip?channel=beta", "", "3.1"), progress);
  ASSERT_TRUE(record.path.has_value());
  EXPECT_EQ(server.requests_for("/files/fonts.zip").at(0).target, "/files/fonts.zip?channel=beta?t=3.1");
  EXPECT_EQ(*record.path, (cache() / "fonts" / "fonts.zip").string());
}

TEST_F(ComponentDownload, ComponentsWithTheSameFileNameDownloadSideBySide) {
  // Both URLs end in "pack.zip"; downloading at once, neither may overwrite the other, even
  // when one of them is not verified.
  const std::string fonts = make_test_content(3 * 1024 * 1024, 21);
  const std::string sounds = make_test_content(3 * 1024 * 1024 + 17, 22);
  for (auto [path, content] : {std::pair{"/fonts/pack.zip", &fonts}, std::pair{"/sounds/pack.zip", &sounds}}) {
    Reply reply = Reply::text(*content);
    // Slow the bodies down in the middle so that the two downloads overlap.
    reply.stall_mid_body = Reply::Stall{1024 * 1024, std::chrono::milliseconds(150)};
    server.serve(path, reply);
  }
  ProgressLog progress;
  auto fonts_task = std::async(std::launch::async, [&] { return run(component("fonts", "/fonts/pack.zip", ""), progress); });
  auto sounds_task = std::async(std::launch::async, [&] {
    return run(component("sounds", "/sounds/pack.zip", digest_of(sounds, false)), progress);
  });
  LocalComponent fonts_record = fonts_task.get();
  LocalComponent sounds_record = sounds_task.get();

  ASSERT_TRUE(fonts_record.path.has_value());
  ASSERT_TRUE(sounds_record.path.has_value());
  EXPECT_NE(*fonts_record.path, *sounds_record.path);
  EXPECT_TRUE(read_file(*fonts_record.path) == fonts);
  EXPECT_TRUE(read_file(*sounds_record.path) == sounds);
}

TEST_F(ComponentDownload, RoleThatIsNoFolderNameIsNeverWrittenOutside) {
  server.serve("/files/fonts.zip", Reply::text("content"));
  logging::Capture log;
  ProgressLog progress;
  LocalComponent record = run(component("../escape", "/files/fonts.zip", ""), progress);
  EXPECT_FALSE(record.path.has_value());
  EXPECT_EQ(log.count("Failed to download "), 3u);
  EXPECT_TRUE(server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "escape"));
}

TEST_F(ComponentDownload, UrlNamingNoFileEndsTheTaskAbnormally) {
  ProgressLog progress;
  parser::Component wanted{"fonts", "1", "mailto:someone@example.com", "", 1};
  EXPECT_THROW(download_componment(wanted, cache().string(), alternate_location(), progress.sender), std::exception);
}

// A run that is being cancelled (a sibling download failed abnormally) must not wait for a
// server that has gone quiet: the transfer ends, no further attempt starts, and the record
// has no path, however long the server would stall.
TEST_F(ComponentDownload, CancelledDownloadEndsPromptlyWithoutAPath) {
  Reply stalled = Reply::text(make_test_content(200000, 5));
  stalled.stall_mid_body = Reply::Stall{1000, std::chrono::seconds(120)};
  server.serve("/files/fonts.zip", stalled);
  logging::Capture log;
  ProgressLog progress;
  std::stop_source cancellation;
  auto task = std::async(std::launch::async, [&] {
    return download_componment(component("fonts", "/files/fonts.zip", ""), cache().string(), alternate_location(),
                               progress.sender, cancellation.get_token());
  });
  // Cancelled while the range request waits in the middle of the body.
  ASSERT_TRUE(log.wait_for("start download " + server.url("/files/fonts.zip?t=2.0") + " part", std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto cancelled_at = std::chrono::steady_clock::now();
  cancellation.request_stop();
  ASSERT_EQ(task.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the stalled transfer was not cancelled";
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled_at, std::chrono::seconds(20));
  LocalComponent record = task.get();
  EXPECT_FALSE(record.path.has_value());
  EXPECT_FALSE(log.contains("try download 2/3 fonts")) << "another attempt started after the cancellation";
  EXPECT_TRUE(log.contains("end download component fonts"));
  EXPECT_EQ(server.requests_for("/files/fonts.zip").size(), 2u) << "probe and one range, nothing after";
}

}  // namespace
}  // namespace loftwise

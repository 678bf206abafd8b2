// A component whose feed entry lists mirrors, against real servers on loopback: the first
// address fails in each of the ways an origin fails (a refused connection, an error status,
// another size, silence, a body that breaks off, the wrong bytes), and the file comes from
// the next address, the switch named in the log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "download/component_download.hpp"
#include "download/digest.hpp"
#include "download/mirror_set.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "support.hpp"
#include "util/logging.hpp"

namespace loftwise::download {
namespace {

using testing::HttpServer;
using testing::make_test_content;
using testing::read_file;
using testing::Reply;

// A loopback port bound but never listening: every connection to it is refused at once.
class RefusingPort {
 public:
  RefusingPort() {
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("no loopback port to refuse connections on");
    port_ = ntohs(address.sin_port);
  }
  ~RefusingPort() { ::close(socket_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  int socket_ = -1;
  std::uint16_t port_ = 0;
};

std::string all_lines(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\n";
  return text;
}

struct ProgressSink {
  util::Sender<ProgressUpdate> sender;
  std::future<void> drained;
  ProgressSink() {
    auto [pairs, receiver] = util::make_channel<ProgressUpdate>(100);
    sender = std::move(pairs);
    drained = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
      while (receiver.receive()) {
      }
    });
  }
  ~ProgressSink() { sender.close(); }
};

class MirrorDownload : public ::testing::Test {
 protected:
  void SetUp() override { logging::set_debug(true); }
  void TearDown() override { logging::set_debug(false); }

  std::string sha512_of(const std::string& content) {
    auto file = folder.path() / "digest-source";
    testing::write_file(file, content);
    return util::calc_sha512(file, true).value();
  }

  LocalComponent run(const parser::Component& wanted) {
    ProgressSink progress;
    return download_componment(wanted, (folder.path() / "cache").string(), "", progress.sender);
  }

  testing::ScopedEnvironment no_http_proxy{"HTTP_PROXY", nullptr}, no_lower_http_proxy{"http_proxy", nullptr};
  testing::ScopedEnvironment no_https_proxy{"HTTPS_PROXY", nullptr}, no_lower_https_proxy{"https_proxy", nullptr};
  // Loopback goes direct without asking the desktop's proxy settings: a slow look-up (a PAC
  // file, or a sanitizer's build) would count against the first address's 250 ms.
  testing::ScopedEnvironment loopback_direct{"no_proxy", "127.0.0.1"};
  testing::TemporaryFolder folder;
};

// Each way the first address fails; the second serves the whole file in every case.
TEST_F(MirrorDownload, FileCompletesFromTheSecondAddressWhenTheFirstFails) {
  const std::string content = make_test_content(200000, 21);
  const std::string digest = sha512_of(content);
  HttpServer mirror;
  mirror.serve("/mirror/fonts.zip", Reply::text(content));
  RefusingPort refusing;
  testing::SilentServer silent;
  HttpServer failing;
  failing.serve("/error/fonts.zip", Reply::text("broken", 500));
  failing.serve("/other-size/fonts.zip", Reply::text(make_test_content(150000, 21)));

  struct Case {
    std::string name;
    std::string first;
    std::string cause;  // what the switch line gives as the first address's failure
  };
  const std::vector<Case> cases = {
      {"refused connection", refusing.url("/fonts.zip"), "(Failed to connect to 127.0.0.1"},
      {"status 500", failing.url("/error/fonts.zip"), "(HTTP status 500)"},
      {"another size", failing.url("/other-size/fonts.zip"), "(size mismatch: the answer announces 150000 bytes"},
      {"accepts and never answers", silent.url("/fonts.zip"), "(no answer after "},
  };
  for (const auto& each : cases) {
    mirror.clear_requests();
    std::filesystem::remove_all(folder.path() / "cache");
    logging::Capture log;
    parser::Component wanted{"fonts", "2.0", each.first, digest, content.size(), {mirror.url("/mirror/fonts.zip")}};
    auto started = std::chrono::steady_clock::now();
    LocalComponent record = run(wanted);
    auto took = std::chrono::steady_clock::now() - started;

    ASSERT_TRUE(record.path.has_value()) << each.name << "\n" << all_lines(log.messages());
    EXPECT_TRUE(read_file(*record.path) == content) << each.name;
    // The file keeps the name the feed's own address gives it.
    EXPECT_EQ(std::filesystem::path(*record.path).filename(), "fonts.zip") << each.name;
    EXPECT_TRUE(log.contains("fonts: " + each.first + "?t=2.0 failed (")) << each.name << "\n" << all_lines(log.messages());
    EXPECT_TRUE(log.contains(each.cause)) << each.name << "\n" << all_lines(log.messages());
    EXPECT_TRUE(log.contains("; trying " + mirror.url("/mirror/fonts.zip") + "?t=2.0")) << each.name;
    EXPECT_EQ(log.count("; trying "), 1u) << each.name << ": one switch, logged once";
    EXPECT_FALSE(log.contains("try download 2/3 fonts")) << each.name << ": the first attempt completes";
    ASSERT_EQ(mirror.requests_for("/mirror/fonts.zip").size(), 1u) << each.name;
    EXPECT_EQ(mirror.requests_for("/mirror/fonts.zip")[0].target, "/mirror/fonts.zip?t=2.0") << each.name;
    // Nobody waits out the 90 s time-out of a silent server.
    EXPECT_LT(took, std::chrono::seconds(10)) << each.name;
  }
}

// A body that breaks off moves the file on; the bytes already written stay, and the next
// address is asked only for the rest of the range.
TEST_F(MirrorDownload, BrokenBodyKeepsTheBytesWrittenAndTheNextAddressSendsTheRest) {
  const std::string content = make_test_content(300000, 23);
  HttpServer first;
  Reply breaking = Reply::text(content);
  breaking.break_after = 100000;
  first.serve("/fonts.zip", breaking);
  HttpServer second;
  second.serve("/fonts.zip", Reply::text(content));
  logging::Capture log;
  parser::Component wanted{
      "fonts", "2.0", first.url("/fonts.zip"), sha512_of(content), content.size(), {second.url("/fonts.zip")}};
  LocalComponent record = run(wanted);

  ASSERT_TRUE(record.path.has_value()) << all_lines(log.messages());
  EXPECT_TRUE(read_file(*record.path) == content);
  ASSERT_EQ(first.requests_for("/fonts.zip").size(), 1u) << "no retry on the address that broke off";
  ASSERT_EQ(second.requests_for("/fonts.zip").size(), 1u);
  auto rest = second.requests_for("/fonts.zip")[0].header("Range");
  ASSERT_TRUE(rest.has_value());
  EXPECT_NE(*rest, "bytes=0-299999") << "the bytes already written were fetched again";
  EXPECT_TRUE(rest->ends_with("-299999")) << *rest;
  EXPECT_TRUE(log.contains("fonts: " + first.url("/fonts.zip") + "?t=2.0 failed (")) << all_lines(log.messages());
}

// The wrong bytes from the first address: the next attempt asks the second address before
// any fresh digest is looked for.
TEST_F(MirrorDownload, DigestMismatchTriesTheNextAddressFirst) {
  const std::string content = make_test_content(5000, 25);
  HttpServer first;
  first.serve("/fonts.zip", Reply::text(make_test_content(5000, 26)));
  HttpServer second;
  second.serve("/fonts.zip", Reply::text(content));
  logging::Capture log;
  parser::Component wanted{
      "fonts", "2.0", first.url("/fonts.zip"), sha512_of(content), content.size(), {second.url("/fonts.zip")}};
  LocalComponent record = run(wanted);

  ASSERT_TRUE(record.path.has_value()) << all_lines(log.messages());
  EXPECT_TRUE(read_file(*record.path) == content);
  EXPECT_EQ(log.count("fonts md5 not match"), 1u);
  EXPECT_TRUE(log.contains("fonts: " + first.url("/fonts.zip") + "?t=2.0 failed (digest mismatch: "))
      << all_lines(log.messages());
  EXPECT_EQ(first.requests_for("/fonts.zip").size(), 1u);
  EXPECT_EQ(second.requests_for("/fonts.zip").size(), 1u);
  EXPECT_FALSE(log.contains("alternate"));
}

// Every address failing is the failure of the last one, after the usual attempts on it.
TEST_F(MirrorDownload, EveryAddressFailingEndsWithTheLastOnesError) {
  HttpServer first;
  first.serve("/fonts.zip", Reply::text("gone", 404));
  HttpServer second;
  second.serve("/fonts.zip", Reply::text("down", 503));
  logging::Capture log;
  parser::Component wanted{"fonts", "2.0", first.url("/fonts.zip"), "", 1000, {second.url("/fonts.zip")}};
  LocalComponent record = run(wanted);

  EXPECT_FALSE(record.path.has_value());
  ASSERT_TRUE(record.failure.has_value());
  EXPECT_EQ(record.failure->effective_kind(), ErrorKind::http_status);
  EXPECT_NE(all_lines(record.failure->cause_lines()).find("HTTP status 503"), std::string::npos)
      << all_lines(record.failure->cause_lines());
  EXPECT_EQ(log.count("; trying "), 1u);
  EXPECT_EQ(first.requests_for("/fonts.zip").size(), 1u) << "a failed address is not asked again";
  EXPECT_EQ(second.requests_for("/fonts.zip").size(), 3u) << "the three attempts of the component";
}

// A healthy first address that answers within the delay is all there is: the mirror is
// never asked.
TEST_F(MirrorDownload, HealthyFirstAddressLeavesTheMirrorAlone) {
  const std::string content = make_test_content(52 * 1024 * 1024, 27);  // two ranges
  HttpServer first;
  first.serve("/fonts.zip", Reply::text(content));
  HttpServer second;
  second.serve("/fonts.zip", Reply::text(content));
  logging::Capture log;
  parser::Component wanted{"fonts", "2.0", first.url("/fonts.zip"), "", content.size(), {second.url("/fonts.zip")}};
  LocalComponent record = run(wanted);

  ASSERT_TRUE(record.path.has_value()) << all_lines(log.messages());
  EXPECT_EQ(std::filesystem::file_size(*record.path), content.size());
  EXPECT_EQ(first.requests_for("/fonts.zip").size(), 2u);
  EXPECT_TRUE(second.requests().empty());
  EXPECT_FALSE(log.contains("; trying "));
}

}  // namespace
}  // namespace loftwise::download

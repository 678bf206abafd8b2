// The file download: the size probe and its answers, the running totals on the caller's
// channel, and the check for a file at the end, against a server on loopback.
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <stop_token>
#include <thread>

#include "download/file_download.hpp"
#include "download/partial_record.hpp"
#include "download/segmented_download.hpp"
#include "fakes/http_server.hpp"
#include "support.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::download {
namespace {

using testing::HttpServer;
using testing::make_test_content;
using testing::read_file;
using testing::RecordedRequest;
using testing::Reply;

// The status decides first: outside 200 to 299 the result is -1, whatever length was sent. Within
// it, a length that is absent, empty or not a number throughout gives 0, so "12abc" is 0 and not
// 12.
TEST(SizeProbe, SizeComesFromTheContentLengthOfASuccessfulAnswer) {
  struct Case {
    long status;
    // No value means the header is not sent at all, which is a different case from an empty
    // header.
    std::optional<std::string> content_length;
    std::int64_t size;
  };
  const std::vector<Case> cases = {
      {200, "1234", 1234},
      {206, "10", 10},
      {299, "7", 7},
      {200, std::nullopt, 0},
      {200, "", 0},
      {200, "12abc", 0},
      {200, "99999999999999999999", 0},               // beyond 64 bits
      {200, "-5", -5},
      {404, "10", -1},
      {500, std::nullopt, -1},
      {199, "10", -1},
      {300, "10", -1},
  };
  for (const auto& each : cases) {
    net::HttpResponseHead head;
    head.status = each.status;
    if (each.content_length) head.headers.emplace_back("content-length", *each.content_length);
    EXPECT_EQ(size_from_probe_answer(head), each.size) << each.status << " " << each.content_length.value_or("(none)");
  }
}

// Collects the progress pairs on a thread of its own, as the install pipeline does.
struct ProgressLog {
  util::Sender<ProgressUpdate> sender;
  // A future from std::async waits for its thread when destroyed. A test that stops at a failed
  // ASSERT never calls finish(), so it relies on the destructor closing the channel before this
  // member goes.
  std::future<std::vector<ProgressUpdate>> updates;
  ProgressLog() {
    auto [pairs, receiver] = util::make_channel<ProgressUpdate>(100);
    sender = std::move(pairs);
    // The receiver moves into the thread's lambda, which has to be mutable for that receiver to be
    // used. The loop drains updates while the download is still running and ends when receive()
    // yields nothing.
    updates = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
      std::vector<ProgressUpdate> all;
      while (auto update = receiver.receive()) all.push_back(std::move(*update));
      return all;
    });
  }
  // The collecting thread ends only once the channel closes.
  ~ProgressLog() { sender.close(); }
  // Closes the channel first, since get() would otherwise wait forever for the collecting loop.
  // Call it once at most: a future gives up its value only once. The destructor closes the sender
  // again afterwards.
  std::vector<ProgressUpdate> finish() {
    sender.close();
    return updates.get();
  }
};

// Each test gets its own server, folder and client. The members are destroyed in reverse order, so
// the client goes before the folder and the server it talks to.
class FileDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // The debug switch is not part of the fixture and would outlast the test, so TearDown turns it
    // off again.
    logging::set_debug(true);
    auto built = net::create_http_client(net::HttpClientSettings{.timeout_seconds = 5});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    // The client can only be built from a result that may be an error, so it stays empty until
    // SetUp has checked that result.
    client.emplace(std::move(*built));
  }
  void TearDown() override { logging::set_debug(false); }

  // Leaves out the size argument, so these downloads begin with a size probe. Tests that pass a
  // size call download_file directly and get no probe.
  Result<std::string> download(const std::string& path_and_query, ProgressLog& progress, const std::string& tag = "installer") {
    return download_file(tag, server.url(path_and_query), folder.path().string(), *client, {}, progress.sender);
  }

  // A proxy set in the tester's environment could draw the loopback requests away from the server.
  // As members, these take effect before SetUp builds the client.
  testing::ScopedEnvironment no_http_proxy{"HTTP_PROXY", nullptr}, no_lower_http_proxy{"http_proxy", nullptr};
  testing::ScopedEnvironment no_https_proxy{"HTTPS_PROXY", nullptr}, no_lower_https_proxy{"https_proxy", nullptr};
  HttpServer server;
  testing::TemporaryFolder folder;
  std::optional<net::HttpClient> client;
};

TEST_F(FileDownload, FileLandsUnderItsLowerCasedNameWithRunningTotals) {
  // Over 50 MiB, so the totals gather counts from two parts at once.
  const auto content = std::make_shared<const std::string>(make_test_content(52428801, 9));
  server.serve("/files/Setup-2.1.7.ZIP", Reply::shared(content));
  logging::Capture log;
  ProgressLog progress;
  auto path = download("/files/Setup-2.1.7.ZIP?t=2.1.7", progress);
  ASSERT_TRUE(path.has_value()) << path.error().text();

  // The local name is the last path segment in lower case, without the query.
  auto expected_path = (folder.path() / "setup-2.1.7.zip").string();
  EXPECT_EQ(*path, expected_path);
  // Compared inside EXPECT_TRUE so that a mismatch does not print 50 MiB of content.
  EXPECT_TRUE(read_file(*path) == *content);
  EXPECT_TRUE(log.contains("start download installer to " + util::quoted(expected_path)));

  auto updates = progress.finish();
  ASSERT_FALSE(updates.empty());
  std::uint64_t previous = 0;
  for (const auto& [tag, total, already_there] : updates) {
    EXPECT_EQ(already_there, 0u);
    EXPECT_EQ(tag, "installer");
    // Each total must exceed the one before, even with two parts reporting into the same count.
    // Together with the final total matching the content size, this rules out bytes counted twice
    // or left out.
    EXPECT_GT(total, previous);
    previous = total;
  }
  EXPECT_EQ(previous, content->size());
  // One probe, then the two ranges, all with the query.
  auto requests = server.requests_for("/files/Setup-2.1.7.ZIP");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  for (const auto& request : requests) EXPECT_EQ(request.target, "/files/Setup-2.1.7.ZIP?t=2.1.7");
}

TEST_F(FileDownload, CountsBecomeRunningTotalsLabelledByTag) {
  // A pause after 4096 bytes makes the body arrive as two chunks of 4096 and 1024 bytes.
  Reply reply = Reply::text(make_test_content(5120));
  // The totals are cumulative: 4096 after the first chunk, then 4096 + 1024 = 5120. The 200 ms
  // pause keeps the two chunks from being read as one.
  reply.stall_mid_body = Reply::Stall{4096, std::chrono::milliseconds(200)};
  server.serve("/part.bin", reply);
  ProgressLog progress;
  ASSERT_TRUE(download("/part.bin", progress, "fonts"));
  EXPECT_EQ(progress.finish(), (std::vector<ProgressUpdate>{{"fonts", 4096}, {"fonts", 5120}}));
}

TEST_F(FileDownload, ProbeRefusedByStatusFailsWithoutRangeRequests) {
  server.serve("/missing.zip", Reply::text("no such file", 404));
  ProgressLog progress;
  auto path = download("/missing.zip", progress);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "download error");
  // A refusal is an answer, so it is not retried: one request in all, unlike the three made when
  // no answer comes.
  EXPECT_EQ(server.requests_for("/missing.zip").size(), 1u);
  EXPECT_TRUE(progress.finish().empty());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "missing.zip"));
}

TEST_F(FileDownload, ProbeWithoutAnswerIsTriedThreeTimes) {
  // With 3 as the last argument none of the three probe attempts gets an answer; with 2, in the
  // next test, the third one does.
  server.serve("/silent.zip", Reply::text("never seen"), 3);
  logging::Capture log;
  ProgressLog progress;
  auto path = download("/silent.zip", progress);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "download error");
  EXPECT_EQ(server.requests_for("/silent.zip").size(), 3u);
  for (int attempt = 1; attempt <= 3; ++attempt)
    EXPECT_TRUE(log.contains("get total size error " + server.url("/silent.zip") + ", retries: " + std::to_string(attempt)));
}

TEST_F(FileDownload, ProbeAnsweredOnTheThirdAttemptGoesAhead) {
  server.serve("/late.zip", Reply::text("finally"), 2);
  ProgressLog progress;
  auto path = download("/late.zip", progress);
  ASSERT_TRUE(path.has_value()) << path.error().text();
  EXPECT_EQ(read_file(*path), "finally");
}

TEST_F(FileDownload, SizeNotAnnouncedMeansOneOpenRange) {
  // Neither framing announces a length, so the probe can't tell the size and the download asks for
  // everything from byte 0 on.
  for (auto framing : {testing::BodyFraming::chunked, testing::BodyFraming::until_close}) {
    // Both rounds use the same path, so the requests of the first must go before those of the
    // second are counted.
    server.clear_requests();
    Reply reply = Reply::text("streamed without a length");
    reply.framing = framing;
    server.serve("/stream.bin", reply);
    ProgressLog progress;
    auto path = download("/stream.bin", progress);
    ASSERT_TRUE(path.has_value()) << path.error().text();
    EXPECT_EQ(read_file(*path), "streamed without a length");
    auto requests = server.requests_for("/stream.bin");
    // The probe and one range request; with no known size there is nothing to split into parts.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].header("Range"), "bytes=0-");
  }
}

TEST_F(FileDownload, GoneProgressReceiverEndsTheCallWithTheChannelError) {
  server.serve("/file.bin", Reply::text(make_test_content(1024 * 1024)));
  // The receiver is destroyed at the end of this block, while the sender lives on outside it: a
  // channel with nobody listening.
  util::Sender<ProgressUpdate> orphan;
  {
    auto [pairs, receiver] = util::make_channel<ProgressUpdate>(100);
    orphan = std::move(pairs);
  }
  auto path = download_file("installer", server.url("/file.bin"), folder.path().string(), *client, {}, orphan);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "channel closed");
}

// Nobody listens any more while the server holds back the rest of the body: the call stops
// its download and waits for it, so that nothing writes into the file or its record once it
// has returned (a retry may already be truncating the same file).
TEST_F(FileDownload, GoneProgressReceiverLeavesNothingRunningBehindTheCall) {
  Reply reply = Reply::text(make_test_content(1024 * 1024));
  reply.headers.emplace_back("ETag", "\"one\"");
  // The server sends 256 KiB and then holds back the remaining 768 KiB for two seconds, so a
  // download left running would still have bytes to write after the call returned.
  reply.stall_mid_body = Reply::Stall{256 * 1024, std::chrono::milliseconds(2000)};
  server.serve("/file.bin", reply);
  util::Sender<ProgressUpdate> orphan;
  {
    auto [pairs, receiver] = util::make_channel<ProgressUpdate>(100);
    orphan = std::move(pairs);
  }
  auto path = download_file("installer", server.url("/file.bin"), folder.path().string(), *client, {}, orphan, 1024 * 1024);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "channel closed");
  const auto file = folder.path() / "file.bin";
  const auto record = partial_record_path(file);
  // Both are read right after the return, as the state that must not change any more.
  const std::string file_at_return = read_file(file), record_at_return = read_file(record);
  // Without this check, a record that was never written would pass the comparison below as empty
  // against empty.
  EXPECT_FALSE(record_at_return.empty());
  // 2500 ms against the server's 2000 ms: by then a download still running would have received the
  // rest and shown itself in the file or the record.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));  // past the server's pause
  EXPECT_EQ(read_file(file).size(), file_at_return.size()) << "the download wrote on after the call returned";
  EXPECT_EQ(read_file(record), record_at_return) << "the record changed after the call returned";
}

// A stop in the middle of the body: the call ends at once, not at the server's pace, and
// the record beside the file lets the next call fetch only the rest.
TEST_F(FileDownload, StoppedDownloadKeepsItsRecordAndTheNextCallResumes) {
  const std::string content = make_test_content(1024 * 1024);
  Reply stalling = Reply::text(content);
  stalling.headers.emplace_back("ETag", "\"one\"");
  // The 30-second pause is far longer than the 5 seconds the call gets to end after the stop, so
  // ending in time cannot come from the server going on.
  stalling.stall_mid_body = Reply::Stall{256 * 1024, std::chrono::seconds(30)};
  server.serve("/file.bin", stalling);
  const auto file = folder.path() / "file.bin";

  std::stop_source stop;
  ProgressLog progress;
  // Runs on a thread of its own, so that this one can watch the file grow and ask for the stop in
  // the middle of the body.
  auto call = std::async(std::launch::async, [&] {
    return download_file("installer", server.url("/file.bin"), folder.path().string(), *client, {}, progress.sender,
                         content.size(), nullptr, stop.get_token());
  });
  // Until the download creates the file, asking for its size is an error, which counts here as 0
  // bytes.
  auto bytes_on_disk = [&file] {
    std::error_code missing;
    auto size = std::filesystem::file_size(file, missing);
    return missing ? 0 : size;
  };
  // Waits up to 200 * 25 ms = 5 seconds for the first 256 KiB to reach the disk. Stopping earlier
  // would leave a smaller count in the record than the one checked below.
  for (int waited = 0; waited < 200 && bytes_on_disk() < 256 * 1024; ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  stop.request_stop();
  ASSERT_EQ(call.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stopped download ran on";
  auto stopped = call.get();
  ASSERT_FALSE(stopped.has_value());
  EXPECT_TRUE(stopped.error().text().starts_with("incomplete download")) << stopped.error().text();
  auto kept = read_partial_record(partial_record_path(file));
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  ASSERT_EQ(kept->ranges.size(), 1u);
  // The record must match what was written before the stop, because the next call continues from
  // this count.
  EXPECT_EQ(kept->ranges[0].written, 256u * 1024u);

  Reply whole = Reply::text(content);
  // Same tag and same content as before the stop, so the server's file counts as unchanged and its
  // remaining bytes fit those on disk.
  whole.headers.emplace_back("ETag", "\"one\"");
  server.serve("/file.bin", whole);
  // Cleared after the stopped call has ended, so that request 0 below is the first one the
  // resuming call makes.
  server.clear_requests();
  ProgressLog again;
  FileDownloadReport report;
  auto resumed = download_file("installer", server.url("/file.bin"), folder.path().string(), *client, {}, again.sender,
                               content.size(), &report);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().text();
  EXPECT_TRUE(report.resumed);
  EXPECT_EQ(report.already_there, 256u * 1024u);
  // Range ends are inclusive: the rest starts at 256 * 1024 = 262144 and ends at 1048576 - 1. That
  // the first request already carries a range shows there was no probe, as the size was passed in.
  EXPECT_EQ(server.requests_for("/file.bin").at(0).header("Range"), "bytes=262144-1048575");
  // The whole file is compared, so a gap or an overlap where the two downloads meet would show.
  EXPECT_EQ(read_file(file), content);
}

TEST_F(FileDownload, UrlNamingAFolderIsNoDownload) {
  // The name of ".../files/" is empty, so the local path is the download folder itself.
  server.serve("/files/", Reply::text("an index page"));
  // The server answers this URL successfully, so the failure comes from the local path being a
  // folder and not from a refused request.
  ProgressLog progress;
  auto path = download("/files/", progress);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().text(), "download error");
}

TEST_F(FileDownload, UrlWithoutPathSegmentsFailsAtOnce) {
  ProgressLog progress;
  // A mailto address has no path segments to take a file name from, so the call has to fail before
  // it sends anything, the probe included.
  auto path = download_file("installer", "mailto:someone@example.com", folder.path().string(), *client, {}, progress.sender);
  EXPECT_FALSE(path.has_value());
  EXPECT_TRUE(server.requests().empty());
}

}  // namespace
}  // namespace loftwise::download

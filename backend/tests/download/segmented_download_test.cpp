// The segmented download: the range plan, resuming a broken range, giving a range up, and
// whole files fetched in parallel ranges from a real server on loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "download/segmented_download.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "support.hpp"
#include "util/logging.hpp"
#include "util/task.hpp"

namespace loftwise::download {
namespace {

using testing::HttpServer;
using testing::make_test_content;
using testing::read_file;
using testing::Reply;
using testing::TemporaryFolder;

// Stands for "no known end". A total size of 0 is planned as the single range {0, largest}, and
// range_header_value leaves this end out of the header.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

// ---- the plan -----------------------------------------------------------------------------

struct PlanCase {
  // Zero means the size was not announced.
  std::uint64_t total_size;
  std::uint32_t part_count;
  // Bytes in each range but the last, which may be shorter; 0 when the size is unknown.
  std::uint64_t part_size;
  // Both ends are inclusive, as in the Range header, so a file of 52428800 bytes ends at 52428799.
  std::vector<ByteRange> ranges;
};

// The expected counts follow two steps. Up to 52428800 bytes (50 MiB) the file stays one range;
// above that the count is the size divided by 31457280 (30 MiB), rounded up and capped at four. So
// 62914560 gives exactly 2, one byte more gives 3, and 1073741825 would give 35 but stays at 4.
// The part size is the total divided by the count, again rounded up.
TEST(PartPlan, SplitsBySizeIntoAtMostFourRanges) {
  // The sizes sit on both sides of each step. For 62914561 in three parts, 20971520.33 rounds up
  // to 20971521, so two full ranges end at 41943041 and the last holds 20971519 bytes.
  const std::vector<PlanCase> cases = {
      {0, 1, 0, {{0, largest}}},
      {1, 1, 1, {{0, 0}}},
      {52428800, 1, 52428800, {{0, 52428799}}},
      {52428801, 2, 26214401, {{0, 26214400}, {26214401, 52428800}}},
      {62914560, 2, 31457280, {{0, 31457279}, {31457280, 62914559}}},
      {62914561, 3, 20971521, {{0, 20971520}, {20971521, 41943041}, {41943042, 62914560}}},
      {94371840, 3, 31457280, {{0, 31457279}, {31457280, 62914559}, {62914560, 94371839}}},
      {94371841, 4, 23592961, {{0, 23592960}, {23592961, 47185921}, {47185922, 70778882}, {70778883, 94371840}}},
      {104857600, 4, 26214400, {{0, 26214399}, {26214400, 52428799}, {52428800, 78643199}, {78643200, 104857599}}},
      // Far beyond four times 30 MiB: still four ranges, the last one shorter.
      {1073741825, 4, 268435457, {{0, 268435456}, {268435457, 536870913}, {536870914, 805306370}, {805306371, 1073741824}}},
  };
  for (const auto& expected : cases) {
    PartPlan plan = plan_parts(expected.total_size);
    EXPECT_EQ(plan.part_count, expected.part_count) << expected.total_size;
    EXPECT_EQ(plan.part_size, expected.part_size) << expected.total_size;
    EXPECT_EQ(plan.ranges, expected.ranges) << expected.total_size;
  }
}

TEST(PartPlan, RangeHeaderIsOpenForTheOneByteFileAndTheUnknownSize) {
  // An end of 0 counts as no end, whatever the start. The one-byte file is planned as {0, 0}, and
  // the open form still fetches its single byte.
  EXPECT_EQ(range_header_value(0, 0), "bytes=0-");
  EXPECT_EQ(range_header_value(1000, 0), "bytes=1000-");
  // Written out, the largest end is refused by nginx (416).
  EXPECT_EQ(range_header_value(0, largest), "bytes=0-");
  EXPECT_EQ(range_header_value(5000, largest), "bytes=5000-");
  // One below the largest value is an ordinary end and is written out, so just the exact maximum
  // works as the marker.
  EXPECT_EQ(range_header_value(0, largest - 1), "bytes=0-18446744073709551614");
  EXPECT_EQ(range_header_value(26214401, 52428800), "bytes=26214401-52428800");
}

// ---- downloads against a server on loopback ---------------------------------------------------

// Sums the progress counts of one download on a thread of its own, as the file download does.
struct ProgressTally {
  // Held here until take() moves it into the download; the tally finishes once the sending side is
  // closed.
  util::Sender<std::uint64_t> sender;
  // First the number of counts received, then their sum in bytes.
  std::future<std::pair<std::size_t, std::uint64_t>> counts_and_sum;

  // The receiver moves into the lambda, so the receiving thread is its sole owner.
  // std::launch::async matters: a deferred task would receive nothing until sum() asks for the
  // result, which the tests do after the download.
  explicit ProgressTally(std::size_t capacity = 100) {
    auto [counts, receiver] = util::make_channel<std::uint64_t>(capacity);
    sender = std::move(counts);
    counts_and_sum = std::async(std::launch::async, [receiver = std::move(receiver)]() mutable {
      std::pair<std::size_t, std::uint64_t> tally{0, 0};
      // An empty result means the channel is closed, and that ends the loop.
      while (auto count = receiver.receive()) {
        ++tally.first;
        tally.second += *count;
      }
      return tally;
    });
  }
  // Needed when a test fails before take(). Members are destroyed in reverse order, so the future
  // goes first, and the destructor of a std::async future waits for its thread. With the sender
  // still open that thread would keep receiving and the test would hang.
  ~ProgressTally() { sender.close(); }
  // Hands the sending end over to the download and waits for the channel to close.
  util::Sender<std::uint64_t> take() { return std::move(sender); }
  // Blocks until the channel closes, so call it after take() has handed the sender over. The
  // future gives its result once, so call it once per tally.
  std::uint64_t sum() { return counts_and_sum.get().second; }
};

// Members are constructed before SetUp runs, so the proxy variables are dealt with before the
// client is built. The client is declared last and therefore destroyed first, while the server and
// the folder still exist.
class SegmentedDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    logging::set_debug(true);
    // Five seconds bounds how long a test can hang on a silent server; the test of a stalled body
    // builds a client with a shorter limit. If this fails, the fatal assertion keeps the test body
    // from running.
    auto built = net::create_http_client(net::HttpClientSettings{.timeout_seconds = 5});
    ASSERT_TRUE(built.has_value()) << built.error().text();
    client.emplace(std::move(*built));
  }
  void TearDown() override { logging::set_debug(false); }

  // The same path on each call, so a test that loops over cases downloads over the file of the
  // case before.
  std::string target() const { return (folder.path() / "file.bin").string(); }

  // No proxy from the surroundings may come between the client and the loopback server.
  testing::ScopedEnvironment no_http_proxy{"HTTP_PROXY", nullptr}, no_lower_http_proxy{"http_proxy", nullptr};
  testing::ScopedEnvironment no_https_proxy{"HTTPS_PROXY", nullptr}, no_lower_https_proxy{"https_proxy", nullptr};
  HttpServer server;
  TemporaryFolder folder;
  // Optional because creating a client can fail, which SetUp reports as a test failure.
  std::optional<net::HttpClient> client;
};

// Parallel ranges reach the server in no fixed order, so the values are sorted before comparing.
// The sort is by text, not by offset, and expected lists must be sorted the same way. A request
// without the header appears as "(none)" instead of vanishing from the list.
std::vector<std::string> range_headers(const std::vector<testing::RecordedRequest>& requests) {
  std::vector<std::string> ranges;
  for (const auto& request : requests) ranges.push_back(request.header("Range").value_or("(none)"));
  std::sort(ranges.begin(), ranges.end());
  return ranges;
}

// The size is 100663299 bytes, so each part has 25165825 and the last one 25165824, one byte less.
TEST_F(SegmentedDownload, LargeFileArrivesWholeThroughFourParallelRanges) {
  // Over 90 MiB, so four ranges, and not a multiple of four, so the last range is shorter.
  const std::uint64_t size = 96 * 1024 * 1024 + 3;
  auto source = folder.path() / "source.bin";
  testing::write_file(source, make_test_content(size, 7));
  server.serve_file("/big.bin", source.string());

  ProgressTally progress;
  auto result = download_file_concurrent(server.url("/big.bin?t=1.0"), {}, target(), *client, progress.take(), size);
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(progress.sum(), size);
  EXPECT_TRUE(read_file(target()) == read_file(source));

  PartPlan plan = plan_parts(size);
  // Guards the premise: with another plan the test could pass without exercising four ranges.
  ASSERT_EQ(plan.part_count, 4u);
  std::vector<std::string> expected;
  // Built from the plan itself, so this checks that the download follows plan_parts; the numbers
  // of the plan are checked by the PartPlan tests.
  for (const auto& range : plan.ranges) expected.push_back(range_header_value(range.start, range.end));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(range_headers(server.requests_for("/big.bin")), expected);
}

TEST_F(SegmentedDownload, RangeHeaderFormsAndExtraHeadersReachTheServer) {
  struct Case {
    std::uint64_t total_size;
    std::string content;
    std::string range;
  };
  // A total size of 0 leads to the open range up to the largest offset, 1 to the range {0, 0};
  // both come out as the same header. From 2 bytes on the end is written, here 4999 for 5000
  // bytes.
  const std::vector<Case> cases = {
      {0, "size never announced", "bytes=0-"},
      {1, "x", "bytes=0-"},
      {5000, make_test_content(5000), "bytes=0-4999"},
  };
  for (const auto& each : cases) {
    // Without this the requests of earlier cases would still be counted, and the check for exactly
    // one request would fail from the second case on.
    server.clear_requests();
    server.serve("/file", Reply::text(each.content));
    ProgressTally progress;
    net::HttpHeaders extra = {{"X-First", "1"}, {"X-Second", "2"}};
    ASSERT_TRUE(download_file_concurrent(server.url("/file"), extra, target(), *client, progress.take(), each.total_size));
    EXPECT_EQ(progress.sum(), each.content.size());
    EXPECT_EQ(read_file(target()), each.content);
    auto requests = server.requests_for("/file");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("Range"), each.range);
    // The extra headers follow Range, in list order.
    std::vector<std::string> names;
    // Other headers the client adds on its own are passed over, so the comparison covers just
    // these three and their order.
    for (const auto& [name, value] : requests[0].headers)
      if (name == "Range" || name.starts_with("X-")) names.push_back(name);
    EXPECT_EQ(names, (std::vector<std::string>{"Range", "X-First", "X-Second"})) << each.total_size;
  }
}

// The first answer stops after 1000 bytes, offsets 0 to 999, so the second request starts at 1000
// and brings the other 4000. A progress sum of 5000 shows that no byte was counted twice.
TEST_F(SegmentedDownload, BrokenBodyResumesFromTheLastByteWritten) {
  const std::string content = make_test_content(5000);
  server.handle("/file", [&](const testing::RecordedRequest&, std::size_t index) {
    Reply reply = Reply::text(content);
    // The index counts requests from 0, so the break hits the first answer and the resumed one
    // runs to its end.
    if (index == 0) reply.break_after = 1000;
    return reply;
  });
  logging::Capture log;
  ProgressTally progress;
  ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), content.size()));

  EXPECT_EQ(read_file(target()), content);
  EXPECT_EQ(progress.sum(), content.size());
  auto requests = server.requests_for("/file");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=0-4999");
  EXPECT_EQ(requests[1].header("Range"), "bytes=1000-4999");
  EXPECT_EQ(log.count("part retries 1, offset 1000, download error: "), 1u);
  // The closing line names the range as planned, not the shortened one that was resumed, and
  // appears once despite two requests.
  EXPECT_EQ(log.count("end download " + server.url("/file") + " part: 0-4999"), 1u);
}

// A 206 whose every byte arrived but whose connection then broke: a chunked body without
// its last chunk, or a Content-Length the server never reaches. Every later request is
// answered as nginx answers a range past the end, with a 416 page.
HttpServer::RawHandler complete_range_then_broken(std::string content, bool chunked) {
  // The counter sits behind a shared_ptr because an atomic cannot be copied: copies of the handler
  // then count together, and the lambda needs no mutable to increment it.
  return [content = std::move(content), chunked, answered = std::make_shared<std::atomic<int>>(0)](
             int socket, const testing::RecordedRequest&) {
    if ((*answered)++ > 0) {
      const std::string page = "<html>416 Requested Range Not Satisfiable</html>";
      // The page is sent with its exact length, so a client that did ask again would receive a
      // complete body and, as statuses are not checked by the download, could write it into the
      // file.
      HttpServer::send_all(socket, "HTTP/1.1 416 Requested Range Not Satisfiable\r\nContent-Length: " +
                                       std::to_string(page.size()) + "\r\n\r\n" + page);
      return;
    }
    std::string range = "Content-Range: bytes 0-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size());
    if (chunked) {
      std::ostringstream size;
      // Chunk sizes are hexadecimal in HTTP: 5000 bytes are announced as 1388.
      size << std::hex << content.size();
      HttpServer::send_all(socket, "HTTP/1.1 206 Partial Content\r\n" + range + "\r\nTransfer-Encoding: chunked\r\n\r\n" +
                                       size.str() + "\r\n" + content + "\r\n");
    } else {
      // Announces 100 bytes more than are sent, so the client sees the connection end too early
      // although the range itself is complete.
      HttpServer::send_all(socket, "HTTP/1.1 206 Partial Content\r\n" + range +
                                       "\r\nContent-Length: " + std::to_string(content.size() + 100) + "\r\n\r\n" + content);
    }
  };
}

// After 5000 bytes the next offset would be 5000 in a range that ends at 4999. The part has to
// compare its offset with the end of the range before treating the broken connection as a reason
// to retry.
TEST_F(SegmentedDownload, RangeCompleteBeforeTheConnectionBrokeIsDone) {
  const std::string content = make_test_content(5000, 31);
  for (bool chunked : {true, false}) {
    server.clear_requests();
    server.handle_raw("/file", complete_range_then_broken(content, chunked));
    logging::Capture log;
    ProgressTally progress;
    ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), content.size()));
    EXPECT_TRUE(read_file(target()) == content) << "chunked " << chunked << ": " << read_file(target()).size() << " bytes";
    EXPECT_EQ(progress.sum(), content.size());
    // No request for the empty rest of the range, so no 416 page in the file.
    EXPECT_EQ(server.requests_for("/file").size(), 1u) << "chunked " << chunked;
    EXPECT_FALSE(log.contains("part retries")) << "chunked " << chunked;
  }
}

TEST_F(SegmentedDownload, NothingPastTheRangeOrTheExpectedSizeIsWritten) {
  const std::string content = make_test_content(5000, 32);
  // A 206 that carries more than the range it answers.
  Reply overlong = Reply::text(content + "and a tail that belongs to no range");
  // Set by hand so that the answer claims to be a partial one although its body is 35 bytes longer
  // than the range asked for.
  overlong.status = 206;
  server.serve("/overlong", overlong);
  // A body of unknown length that never ends: only what the feed announced may land.
  server.handle_raw("/endless", [&content](int socket, const testing::RecordedRequest&) {
    // With neither a Content-Length nor chunks, the body lasts until the connection closes.
    // send_all reports failure once the client has hung up, which lets the handler return.
    if (!HttpServer::send_all(socket, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + content)) return;
    const std::string filler = make_test_content(64 * 1024, 33);
    for (int block = 0; block < 16 * 1024; ++block)  // up to 1 GiB, far more than any test waits for
      if (!HttpServer::send_all(socket, filler)) return;
  });
  struct Case {
    std::string path;
    std::uint64_t total_size;  // as probed
    // The limit known from the feed; without it, the end of the range is what stops the writing.
    std::optional<std::uint64_t> expected_size;
  };
  // In the first two cases the range 0-4999 already sets the limit. In the last the unknown size
  // gives a range with no practical end, so expected_size alone stops the download at 5000 bytes.
  const Case cases[] = {
      {"/overlong", content.size(), std::nullopt},
      {"/overlong", content.size(), content.size()},
      {"/endless", 0, content.size()},
  };
  for (const auto& each : cases) {
    ProgressTally progress;
    ASSERT_TRUE(download_file_concurrent(server.url(each.path), {}, target(), *client, progress.take(), each.total_size,
                                         SegmentedOptions{.expected_size = each.expected_size}));
    EXPECT_EQ(std::filesystem::file_size(target()), content.size()) << each.path;
    EXPECT_TRUE(read_file(target()) == content) << each.path;
    EXPECT_EQ(progress.sum(), content.size()) << each.path;
  }
}

// The server sends 2000 bytes and then pauses for five seconds. The client's one-second limit runs
// out first, and the next request continues at offset 2000.
TEST_F(SegmentedDownload, StalledBodyTimesOutAndResumes) {
  // The fixture's client waits five seconds, as long as the stall itself, so it could not be
  // relied on to time out here.
  auto impatient = net::create_http_client(net::HttpClientSettings{.timeout_seconds = 1});
  ASSERT_TRUE(impatient.has_value());
  const std::string content = make_test_content(300000, 4);
  server.handle("/file", [&](const testing::RecordedRequest&, std::size_t index) {
    Reply reply = Reply::text(content);
    if (index == 0) reply.stall_mid_body = Reply::Stall{2000, std::chrono::milliseconds(5000)};
    return reply;
  });
  logging::Capture log;
  ProgressTally progress;
  ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *impatient, progress.take(), content.size()));
  EXPECT_EQ(log.count("part retries 1, offset 2000, download error: "), 1u);
  EXPECT_EQ(server.requests_for("/file").at(1).header("Range"), "bytes=2000-299999");
  EXPECT_TRUE(read_file(target()) == content);
  EXPECT_EQ(progress.sum(), content.size());
}

// One byte over 50 MiB is the smallest size that splits in two. A part given up does not fail the
// download: the result is a success with a short file, and the missing bytes show in the progress
// sum.
TEST_F(SegmentedDownload, RangeWithoutAnyResponseIsGivenUpAfterThreeAttempts) {
  // Two ranges; every request for the second one is dropped before any response.
  const std::uint64_t size = 52428801;
  // Shared so that the replies can refer to one 50 MiB buffer instead of each building its own.
  const auto content = std::make_shared<const std::string>(make_test_content(size, 3));
  server.handle("/file", [&](const testing::RecordedRequest& request, std::size_t) {
    Reply reply = Reply::shared(content);
    reply.close_without_response = request.header("Range") != "bytes=0-26214400";
    return reply;
  });
  logging::Capture log;
  ProgressTally progress;
  auto result = download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), size);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  auto requests = server.requests_for("/file");
  // All three attempts ask for the same full range, because nothing arrived that could move the
  // offset forward.
  EXPECT_EQ(std::count_if(requests.begin(), requests.end(),
                          [](const auto& request) { return request.header("Range") == "bytes=26214401-52428800"; }),
            3);
  // That line belongs to a body that broke off; a request without a response is repeated without
  // it.
  EXPECT_FALSE(log.contains("part retries"));
  EXPECT_TRUE(log.contains("end download " + server.url("/file") + " part: 26214401-52428800"));
  // The file holds the first range only.
  EXPECT_EQ(progress.sum(), 26214401u);
  EXPECT_TRUE(read_file(target()) == content->substr(0, 26214401));
}

TEST_F(SegmentedDownload, ServerIgnoringRangeStillYieldsTheFile) {
  // A 200 answer carries the whole file; each part keeps the bytes of its own range.
  const std::uint64_t size = 52428801;
  const auto content = std::make_shared<const std::string>(make_test_content(size, 5));
  Reply whole = Reply::shared(content);
  // Both requests are answered with the full 52428801 bytes. The first part must stop after offset
  // 26214400 and the second must skip its first 26214401 bytes; counting skipped bytes would push
  // the sum above the file size.
  whole.honour_range = false;
  server.serve("/file", whole);
  ProgressTally progress;
  ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), size));
  EXPECT_EQ(range_headers(server.requests_for("/file")),
            (std::vector<std::string>{"bytes=0-26214400", "bytes=26214401-52428800"}));
  EXPECT_EQ(progress.sum(), size);
  EXPECT_TRUE(read_file(target()) == *content);
}

// The second answer starts at offset 0 again although 1000 was asked for. Its first 1000 bytes
// must be dropped, or they would land at offset 1000 and shift the content; the sum stays 5000,
// not 6000.
TEST_F(SegmentedDownload, ResumeAnsweredWithTheWholeFileSkipsWhatIsWritten) {
  const std::string content = make_test_content(5000);
  server.handle("/file", [&](const testing::RecordedRequest&, std::size_t index) {
    Reply reply = Reply::text(content);
    reply.honour_range = false;
    if (index == 0) reply.break_after = 1000;
    return reply;
  });
  ProgressTally progress;
  ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), content.size()));
  EXPECT_EQ(server.requests_for("/file").at(1).header("Range"), "bytes=1000-4999");
  EXPECT_EQ(read_file(target()), content);
  EXPECT_EQ(progress.sum(), content.size());
}

TEST_F(SegmentedDownload, ErrorStatusBodyIsWrittenLikeAnyOther) {
  // No status is checked here: the digest check decides about such a file.
  server.serve("/file", Reply::text("gone away", 404));
  ProgressTally progress;
  // Announces 100 bytes while the body has 9. A body that ends properly but short is not an error
  // at this level either.
  ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), 100));
  EXPECT_EQ(read_file(target()), "gone away");
  EXPECT_EQ(progress.sum(), 9u);
}

TEST_F(SegmentedDownload, ExistingFileIsTruncatedFirst) {
  // Longer than the new content on purpose: without truncation 9995 old bytes would follow
  // "short".
  testing::write_file(target(), std::string(10000, 'o'));
  server.serve("/file", Reply::text("short"));
  ProgressTally progress;
  ASSERT_TRUE(download_file_concurrent(server.url("/file"), {}, target(), *client, progress.take(), 5));
  EXPECT_EQ(read_file(target()), "short");
}

// The parent folders are missing and are not created. The file is opened before the first request
// goes out, so a bad path costs no traffic.
TEST_F(SegmentedDownload, FileThatCannotBeCreatedFailsBeforeAnyRequest) {
  server.serve("/file", Reply::text("content"));
  ProgressTally progress;
  auto missing_folder = (folder.path() / "no" / "such" / "file.bin").string();
  auto result = download_file_concurrent(server.url("/file"), {}, missing_folder, *client, progress.take(), 7);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "No such file or directory");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(SegmentedDownload, PartStopsWhenNobodyReceivesItsCounts) {
  const std::string content = make_test_content(4 * 1024 * 1024);
  server.serve("/file", Reply::text(content));
  auto file = SharedFile::create(target());
  ASSERT_TRUE(file.has_value());
  // Declared outside the block so that it outlives the receiver, which is destroyed at the closing
  // brace.
  util::Sender<std::uint64_t> sender;
  {
    auto [counts, receiver] = util::make_channel<std::uint64_t>(100);
    sender = std::move(counts);
  }  // the receiver is gone
  // Calls the single part directly, because download_file_concurrent discards the errors of its
  // parts and would hide this one.
  auto result = download_part(*client, server.url("/file"), {}, 0, content.size() - 1, *file, sender);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "channel closed");
  EXPECT_EQ(server.requests_for("/file").size(), 1u);  // no further attempt
}

// ---- nginx: a real server's answers to our range forms -------------------------------------------

// nginx serving one folder on 127.0.0.1, stopped with the object.
class Nginx {
 public:
  explicit Nginx(const std::filesystem::path& root) {
    port_ = testing::free_loopback_port();
    // nginx's workers run as an unprivileged user: they must be able to enter the folders.
    for (auto folder : {folder_.path(), root}) std::filesystem::permissions(folder, std::filesystem::perms(0755));
    auto configuration = folder_.path() / "nginx.conf";
    // "daemon off" keeps nginx in the foreground, so the process started below is the server
    // itself and stopping it stops nginx. The pid file and the log go into the temporary folder
    // rather than to system paths.
    testing::write_file(configuration, "worker_processes 1;\ndaemon off;\npid " + (folder_.path() / "nginx.pid").string() +
                                           ";\nerror_log " + (folder_.path() / "error.log").string() +
                                           ";\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n  server {\n"
                                           "    listen 127.0.0.1:" +
                                           std::to_string(port_) + ";\n    root " + root.string() + ";\n  }\n}\n");
    // The error log is also given with -e, since nginx opens a log before it has read the
    // configuration.
    process_ = std::make_unique<testing::BackgroundProcess>(
        "nginx",
        std::vector<std::string>{"-e", (folder_.path() / "error.log").string(), "-p", folder_.path().string(), "-c",
                                 configuration.string()},
        folder_.path() / "nginx.out");
    // The constructor returns once the port accepts connections, so a test can send its first
    // request right away.
    if (!testing::wait_until_listening(port_)) throw std::runtime_error("nginx did not start");
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }

 private:
  TemporaryFolder folder_;
  std::uint16_t port_ = 0;
  // Declared last, so it is destroyed before folder_, which holds the configuration and the logs
  // of the running server.
  std::unique_ptr<testing::BackgroundProcess> process_;
};

TEST_F(SegmentedDownload, NginxAnswersEveryRangeFormWithTheRightBytes) {
  TemporaryFolder www;
  struct Case {
    std::string name;
    std::uint64_t file_size;
    std::uint64_t announced_size;  // what the probe would have learned
  };
  const std::vector<Case> cases = {
      {"four ranges of a file over 90 MiB", 94371841, 94371841},
      {"size not announced: one range to the largest offset", 3 * 1024 * 1024 + 5, 0},
      {"one byte: the open range", 1, 1},
  };
  // Created after www and so destroyed before it: the served folder outlives the server. One
  // server handles each case in turn, with payload.bin rewritten in between.
  Nginx nginx(www.path());
  for (const auto& each : cases) {
    auto source = www.path() / "payload.bin";
    testing::write_file(source, make_test_content(each.file_size, 17));
    ProgressTally progress;
    // The size passed is the announced one, not that of the file. With 0 announced, the open range
    // must still bring all 3145733 bytes.
    auto result =
        download_file_concurrent(nginx.url("/payload.bin?t=1.0"), {}, target(), *client, progress.take(), each.announced_size);
    ASSERT_TRUE(result.has_value()) << each.name << ": " << result.error().text();
    EXPECT_EQ(progress.sum(), each.file_size) << each.name;
    EXPECT_TRUE(read_file(target()) == read_file(source)) << each.name;
  }
}

// ---- awaiting the parts -------------------------------------------------------------------

TEST(AwaitParts, PartErrorsAreDiscardedButAnAbnormalEndIsReturnedOnceTheOtherPartsEnded) {
  std::vector<std::future<Result<>>> parts;
  parts.push_back(util::spawn([]() -> Result<> { return fail("disk full"); }));
  parts.push_back(util::spawn([]() -> Result<> { return {}; }));
  EXPECT_TRUE(await_parts_in_order(std::move(parts)).has_value());

  // Holds the last part back until the thread below lets it go, so it is still running when the
  // exception of the part before it is met.
  std::promise<void> release;
  // Shared with the part's own copy and atomic, as the part sets it on another thread.
  auto slow_part_ended = std::make_shared<std::atomic<bool>>(false);
  // The vector was moved from, which leaves its content unspecified; clearing makes it empty again
  // for sure.
  parts.clear();
  parts.push_back(util::spawn([]() -> Result<> { return {}; }));
  parts.push_back(util::spawn([]() -> Result<> { throw std::runtime_error("worker lost"); }));
  // A shared_future can be copied, which keeps this lambda copyable; a plain future would not.
  parts.push_back(util::spawn([gate = release.get_future().share(), slow_part_ended]() -> Result<> {
    gate.wait();
    *slow_part_ended = true;
    return {};
  }));
  // The 200 ms give a wait that stopped at the exception time to return early, which the flag
  // would then show as false.
  std::thread releaser([&release] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    release.set_value();
  });
  auto result = await_parts_in_order(std::move(parts));
  // A part still writing after the download has returned would meet the retry, which
  // truncates the same file.
  EXPECT_TRUE(*slow_part_ended) << "returned while a part still ran";
  // Joined before the fatal assertion, which leaves the function on failure: destroying a thread
  // that is still joinable ends the whole test program.
  releaser.join();
  ASSERT_FALSE(result.has_value());
  // The exception does not escape to the caller; its message comes back as an ordinary error with
  // a prefix.
  EXPECT_EQ(result.error().text(), "task failed: worker lost");
}

}  // namespace
}  // namespace loftwise::download

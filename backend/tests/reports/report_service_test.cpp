// The report service as installers and hostile clients meet it over loopback HTTP, on SQLite
// and on a real PostgreSQL server (the ctest fixture reports_postgresql starts one for all the
// tests that need it): the installer's own exchanges, each refusal of hostile input with
// nothing stored, slow clients cut off, the rate limit, and the admin side kept off the public
// listener.
#include <arpa/inet.h>
#include <cerrno>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "report/gzip.hpp"
#include "report/problem_report.hpp"
#include "reports/log_reading.hpp"
#include "reports/report_service.hpp"
#include "reports/report_store.hpp"
#include "support.hpp"

namespace loftwise::reports {
namespace {

using namespace std::chrono_literals;

// A failed compression is recorded as a non-fatal failure and yields an empty string, because
// ASSERT cannot be used in a function that returns a value.
std::string gzip(const std::string& text) {
  std::vector<std::uint8_t> content(text.begin(), text.end());
  auto bytes = report::compress_to_gzip(content);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

// The caller's text follows "failed to install app: ", which is where the tests expect the stored
// failure and the signature to come from. The log ends with a newline, so a test can append
// further lines, such as a cause.
std::string failed_log(const std::string& failure) {
  return "[2026-12-02][11:00:00][loftwise][INFO] install a/b/c, name: N, id, feed f\n"
         "[2026-12-02][11:00:00][loftwise::report][INFO] start get bug report config, com.x.installer, 1.1.3\n"
         "[2026-12-02][11:00:01][loftwise][INFO] get config finish, version: 2.10\n"
         "[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: " +
         failure + "\n";
}

// The generator is seeded once and shared by every call without a lock, so call this from one
// thread at a time. The concurrency test makes its GUIDs before it starts its threads.
std::string new_guid() {
  static std::mt19937_64 random{std::random_device{}()};
  char text[40];
  // The masks keep every group at its width of 8-4-4-4-12 digits: 0xFFF leaves three digits behind
  // the fixed version digit 4 and the fixed variant digit 8. That makes 36 characters and a
  // terminator, which fit the 40 bytes.
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(random()),
                static_cast<unsigned>(random() & 0xFFFF), static_cast<unsigned>(random() & 0xFFF),
                static_cast<unsigned>(random() & 0xFFF), static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFULL));
  return text;
}

// The installer's form, part for part.
httplib::MultipartFormDataItems installer_form(const std::string& guid, const std::string& log_gzip) {
  // The values of an item are its name, content, file name and content type. Only upload1 has a
  // file name, and that name ends in .zip although the good logs sent under it are gzip.
  return {{"app_id", "com.x.installer", "", ""},
          {"app_detail_name", "X", "", ""},
          {"app_version", "1.1.3", "", ""},
          {"email", "noreply@loftwise.invalid", "", ""},
          {"error_code", "9999", "", ""},
          {"os_type", "mac", "", ""},
          {"guid", guid, "", ""},
          {"uid", "00:00:00:00:00:00", "", ""},
          {"upload1", log_gzip, "com.x.installer-mac.zip", ""}};
}

// Sends bytes as they are and reads until the server closes or `patience` passes.
struct RawAnswer {
  std::string text;
  bool closed = false;  // the server ended the connection
  // Measured from the start time the caller passed, so a test can tell an early refusal from a
  // wait that ran out.
  std::chrono::milliseconds after{0};
};

// Returns a blocking socket that the caller must close, or -1.
int connect_to(int port) {
  int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed socket() needs no check of its own: connect() on -1 fails as well and takes the same
  // way out.
  if (::connect(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

// Patience counts from `started`, not from the call, so time spent sending uses it up. With the
// current time and a few milliseconds the function serves as a probe: has the server closed yet?
RawAnswer read_answer(int socket, std::chrono::steady_clock::time_point started, std::chrono::milliseconds patience) {
  RawAnswer answer;
  auto deadline = started + patience;
  char buffer[65536];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd waiting{socket, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The remaining time is cut to whole milliseconds, and a 0 would make poll return at once and
    // spin, hence the minimum of 1. A timeout or an interrupted poll goes back to the deadline
    // check.
    if (::poll(&waiting, 1, static_cast<int>(std::max<long>(1, left.count()))) <= 0) continue;
    auto got = ::recv(socket, buffer, sizeof buffer, 0);
    // 0 is an orderly close and a negative value an error such as a reset, which a server causes
    // by closing with unread bytes. Both count as the server ending the connection.
    if (got <= 0) {
      answer.closed = true;
      break;
    }
    answer.text.append(buffer, static_cast<std::size_t>(got));
  }
  answer.after = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  return answer;
}

// Sends requests a proper client would not produce, such as a body shorter than its declared
// length. If the server keeps the connection open, the call lasts the whole patience.
RawAnswer raw_exchange(int port, const std::string& bytes, std::chrono::milliseconds patience = 5s) {
  int socket = connect_to(port);
  EXPECT_GE(socket, 0);
  // The clock starts after connecting and before sending, so `after` covers the server's reaction
  // and not the connection setup.
  auto started = std::chrono::steady_clock::now();
  (void)::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  auto answer = read_answer(socket, started, patience);
  ::close(socket);
  return answer;
}

// An answer without a line end comes back whole, and an empty one stays empty, so a connection
// closed without an answer fails the comparison with its text shown.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

enum class Backend { sqlite, postgresql };

// The result is a prefix: callers append a database name to it directly. Trailing newlines and
// spaces must go first, or they would end up in the middle of the URL.
std::optional<std::string> postgresql_server() {
  auto url = testing::read_file(std::filesystem::path(LOFTWISE_BINARY_DIR) / "reports-postgresql" / "url");
  while (!url.empty() && (url.back() == '\n' || url.back() == ' ')) url.pop_back();
  if (url.empty()) return std::nullopt;
  return url;
}

// A fresh database for one test: a SQLite file in a temporary folder, or a database of its own
// on the shared PostgreSQL server.
class ServiceTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::sqlite) {
      database_url_ = "sqlite:" + (folder_.path() / "reports.db").string();
    } else {
      auto server = postgresql_server();
      // A skip in SetUp also keeps the test body from running, so the body never meets a null
      // store_.
      if (!server) GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose fixture reports_postgresql starts it";
      // CREATE DATABASE needs a connection to a database that exists already, here the server's
      // own "postgres".
      auto administration = open_database(*server + "postgres");
      ASSERT_TRUE(administration) << administration.error().text();
      // Test processes may share the server at the same time, so a random number and the process
      // id keep their names apart. Letters, digits and an underscore need no quoting in the SQL.
      std::string name = "reports_" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
      ASSERT_TRUE((*administration)->execute_script("CREATE DATABASE " + name));
      database_url_ = *server + name;
    }
    auto connection = open_database(database_url_);
    ASSERT_TRUE(connection) << connection.error().text();
    store_ = std::make_unique<ReportStore>(std::move(*connection));
    // The tables must exist before the test body, since some tests use the store before the
    // service starts.
    ASSERT_TRUE(store_->migrate());
  }

  void start(ServeOptions options = {}) {
    // Port 0 lets the system pick a free port, so tests can run side by side. The tests read the
    // real ones back through public_port() and admin_port(). These four settings replace whatever
    // the caller put there.
    options.public_listen = {"127.0.0.1", 0};
    options.admin_listen = {"127.0.0.1", 0};
    options.public_url = "https://reports.example.com/";
    options.workers = 4;
    service_ = std::make_unique<ReportService>(*store_, options);
    auto started = service_->start();
    ASSERT_TRUE(started) << started.error().text();
  }

  // Every call opens a connection of its own. The result is empty when no HTTP answer came, so
  // check it before reading the status.
  httplib::Result post_report(const httplib::MultipartFormDataItems& form) {
    httplib::Client client("127.0.0.1", service_->public_port());
    return client.Post("/reports", form);
  }

  std::int64_t stored() {
    auto count = store_->report_count();
    EXPECT_TRUE(count);
    // -1 matches no expected count, so a failed query cannot pass for an empty store.
    return count ? *count : -1;
  }

  // Members are destroyed in reverse order: the service goes before the store it was given, and
  // the store before the folder that holds its SQLite file.
  testing::TemporaryFolder folder_;
  std::string database_url_;
  std::unique_ptr<ReportStore> store_;
  std::unique_ptr<ReportService> service_;
};

TEST_P(ServiceTest, AnswersTheReportAddressRequest) {
  start();
  // The installer's own request, through its own client.
  auto address =
      report::get_bug_report_config("com.x", "1.1.3", {"http://127.0.0.1:" + std::to_string(service_->public_port()), {5s, 5s}});
  ASSERT_TRUE(address) << address.error().text();
  // start() sets the public URL with a slash at its end; the address must still have a single
  // slash before "reports".
  EXPECT_EQ(*address, "https://reports.example.com/reports");
  httplib::Client client("127.0.0.1", service_->public_port());
  // The right path with an unknown reqType is a bad request, while an unknown path is not found.
  auto wrong = client.Get("/bugreport/BugReport.php?reqType=other");
  ASSERT_TRUE(wrong);
  EXPECT_EQ(wrong->status, 400);
  auto nothing_here = client.Get("/bugreport/other.php");
  ASSERT_TRUE(nothing_here);
  EXPECT_EQ(nothing_here->status, 404);
}

TEST_P(ServiceTest, StoresTheInstallersOwnUploadAndGroupsIt) {
  start();
  // The installer's upload code, with its log where the installer keeps it.
  testing::ScopedEnvironment state_home("XDG_STATE_HOME", folder_.path().c_str());
  // The folder and file names must match what the uploader derives from the id "com.x" and the
  // name "X" passed below, or it would not find this log.
  auto log_folder = folder_.path() / "com.x.installer";
  std::filesystem::create_directories(log_folder);
  testing::write_file(
      log_folder / "X Installer.log",
      failed_log("Download failed") +
          "[2026-12-02][11:00:05][loftwise][ERROR] cause: download installer from http://cdn:81/a.zip error SHA-512 is wrong\n");
  auto address = "http://127.0.0.1:" + std::to_string(service_->public_port()) + "/reports";
  ASSERT_TRUE(report::report_error_to_server(address, "com.x", "X", "1.1.3"));
  // The same log goes up twice. Both uploads are counted, so they must carry different GUIDs: a
  // repeated one would be stored once.
  ASSERT_TRUE(report::report_error_to_server(address, "com.x", "X", "1.1.3"));

  auto groups = store_->failure_groups("", "");
  ASSERT_TRUE(groups);
  ASSERT_EQ(groups->size(), 1U);
  EXPECT_EQ(groups->front().count, 2);
  EXPECT_EQ(groups->front().signature, "Download failed <- download installer from http://cdn error SHA-512 is wrong");
  EXPECT_EQ(groups->front().installer_versions, std::vector<std::string>{"1.1.3"});
  // This version stands only in the log's "get config finish" line, not in the form. It stays
  // text, so 2.10 does not become 2.1.
  EXPECT_EQ(groups->front().product_versions, std::vector<std::string>{"2.10"});
}

TEST_P(ServiceTest, RefusesHostileInputAndStoresNothing) {
  ServeOptions options;
  // All requests below come from one address, and a 429 would hide the status each of them is
  // meant to get.
  options.rate_limit_per_minute = 0;
  start(options);
  const int port = service_->public_port();
  // 20 MiB of one letter is 20971520 bytes, so the ratio of 1:200 is passed if it packs into less
  // than about 104858 bytes. Deflate manages far less, which also keeps the body well under the 8
  // MiB limit: the ratio is what refuses it.
  const auto bomb = gzip(std::string(std::size_t{20} << 20, 'A'));
  const auto good_log = gzip(failed_log("Download failed"));

  struct FormCase {
    const char* name;
    httplib::MultipartFormDataItems form;
    int status;
    const char* reason;
  };
  // Builds a complete form with a fresh GUID and then drops one field, so the missing field is the
  // only thing wrong with it.
  auto without = [&](const char* field) {
    auto form = installer_form(new_guid(), good_log);
    std::erase_if(form, [&](const auto& item) { return item.name == field; });
    return form;
  };
  // The second case starts with the signature of a ZIP file: the upload's .zip name must not make
  // such content acceptable.
  const FormCase cases[] = {
      {"decompression bomb", installer_form(new_guid(), bomb), 400, "upload1: the log inflates by more than 1:200\n"},
      {"bad gzip", installer_form(new_guid(), "PK\x03\x04 not gzip"), 400, "upload1: not gzip data\n"},
      {"bad GUID", installer_form("1 OR 1=1", good_log), 400, "guid is not a GUID\n"},
      {"missing field", without("os_type"), 400, "missing field os_type\n"},
      {"missing log", without("upload1"), 400, "missing field upload1\n"},
  };
  for (const auto& [name, form, status, reason] : cases) {
    auto answer = post_report(form);
    ASSERT_TRUE(answer) << name;
    EXPECT_EQ(answer->status, status) << name;
    // The whole body is compared, its newline included, so a form refused for another reason fails
    // here even with the right status.
    EXPECT_EQ(answer->body, reason) << name;
  }
  EXPECT_EQ(stored(), 0);

  // A body over 8 MiB is refused from its head: the client has sent a few bytes of it.
  auto oversized = raw_exchange(port,
                                "POST /reports HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                "Content-Length: 8388609\r\n\r\n--b\r\n");
  EXPECT_EQ(status_of(oversized.text), "HTTP/1.1 413 Payload Too Large");
  // The promised body never arrives, so an end before 3 s, well inside the 5 s patience, shows
  // that the server did not wait for it.
  EXPECT_LT(oversized.after, 3s);
  // httplib would inflate an encoded body before any limit: refused from the head as well.
  auto encoded = raw_exchange(
      port,
      "POST /reports HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Type: multipart/form-data; boundary=b\r\n"
      "Content-Length: 10\r\n\r\n0123456789");
  EXPECT_EQ(status_of(encoded.text), "HTTP/1.1 415 Unsupported Media Type");
  // A chunked body has no length to refuse it by, and httplib would read it whole.
  auto chunked = raw_exchange(port,
                              "POST /reports HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                              "Content-Type: multipart/form-data; boundary=b\r\n\r\n4\r\n--b\r\n");
  EXPECT_EQ(status_of(chunked.text), "HTTP/1.1 411 Length Required");
  EXPECT_LT(chunked.after, 3s);
  // This body is complete and its length correct; only the content type is wrong.
  auto not_a_form =
      raw_exchange(port, "POST /reports HTTP/1.1\r\nHost: x\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nhi");
  EXPECT_EQ(status_of(not_a_form.text), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(stored(), 0);
}

TEST_P(ServiceTest, ASecondUploadOfOneGuidStoresNothingNew) {
  start();
  auto guid = new_guid();
  auto first = post_report(installer_form(guid, gzip(failed_log("first failure"))));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, 200);
  auto again = post_report(installer_form(guid, gzip(failed_log("another failure"))));
  ASSERT_TRUE(again);
  // A repeat is answered as a success, so a client that sends its report again after losing the
  // answer sees no error.
  EXPECT_EQ(again->status, 200);
  EXPECT_EQ(again->body, "report already received\n");
  EXPECT_EQ(stored(), 1);
  auto kept = store_->find_report(guid);
  // The outer value says whether the query worked, the inner one whether the GUID was found.
  ASSERT_TRUE(kept && *kept);
  // The second upload had a different log, so this shows that the first one is kept and not
  // overwritten.
  EXPECT_EQ((*kept)->failure, "first failure");
}

TEST_P(ServiceTest, CutsOffSlowClients) {
  ServeOptions options;
  options.header_timeout = 1s;
  options.body_timeout = 2s;
  start(options);
  const int port = service_->public_port();
  // A head that trickles in, one line every 300 ms: each read is quick, the whole is not.
  int trickling = connect_to(port);
  ASSERT_GE(trickling, 0);
  auto started = std::chrono::steady_clock::now();
  bool cut = false;
  const std::string head = "POST /reports HTTP/1.1\r\nHost: x\r\n";
  (void)::send(trickling, head.data(), head.size(), MSG_NOSIGNAL);
  // Twenty lines at 300 ms make 6 s, the longest the loop lasts if the server never cuts the
  // connection.
  for (int line = 0; line < 20 && !cut; ++line) {
    std::this_thread::sleep_for(300ms);
    auto header = "X-Slow-" + std::to_string(line) + ": 1\r\n";
    // The first send after the server's close can still succeed, as the kernel merely buffers it.
    // The short read notices the close in the same round.
    cut = ::send(trickling, header.data(), header.size(), MSG_NOSIGNAL) < 0 ||
          read_answer(trickling, std::chrono::steady_clock::now(), 1ms).closed;
  }
  auto after = std::chrono::steady_clock::now() - started;
  ::close(trickling);
  EXPECT_TRUE(cut) << "a trickling head was served for 6 s";
  // The deadline of 1 s is noticed at the next 300 ms step; the rest is slack for a busy machine.
  EXPECT_LT(after, 2500ms);

  // A whole head and then a body that never comes.
  auto stalled = raw_exchange(port,
                              "POST /reports HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                              "Content-Length: 1000\r\n\r\n--b\r\n",
                              6s);
  EXPECT_TRUE(stalled.closed);
  EXPECT_LT(stalled.after, 4s);

  // A head that never ends, sent as fast as the connection takes it: httplib would keep every
  // header in memory until the deadline; the head is cut once it passes 64 KiB.
  int flooding = connect_to(port);
  ASSERT_GE(flooding, 0);
  // This name hides the fixture's start() for the rest of the test.
  const std::string start = "GET /track/x?state=error HTTP/1.1\r\nHost: x\r\n";
  (void)::send(flooding, start.data(), start.size(), MSG_NOSIGNAL);
  std::string headers;
  // A line has 63 characters plus the digits of its number, 65890 bytes for all 1000. One block
  // therefore already passes 64 KiB, which is 65536 bytes.
  for (int header = 0; header < 1000; ++header)
    headers += "X-Filler-" + std::to_string(header) + ": " + std::string(50, 'a') + "\r\n";
  std::size_t flooded = 0;
  bool flood_cut = false;
  auto flood_started = std::chrono::steady_clock::now();
  // Well within the head's 1 s deadline.
  while (!flood_cut && std::chrono::steady_clock::now() - flood_started < 700ms) {
    // After a partial send the next one begins the block again, perhaps in the middle of a line.
    // That does no harm: the blank line that would end the head still never appears.
    auto sent = ::send(flooding, headers.data(), headers.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent > 0) {
      flooded += static_cast<std::size_t>(sent);
    } else if (errno != EAGAIN) {  // EWOULDBLOCK is the same number here
      // An error other than a full buffer, such as EPIPE or ECONNRESET, means the connection is
      // gone.
      flood_cut = true;
    } else {
      // The buffers are full, so wait a moment for the close instead of spinning on send.
      flood_cut = read_answer(flooding, std::chrono::steady_clock::now(), 5ms).closed;
    }
  }
  ::close(flooding);
  EXPECT_TRUE(flood_cut) << "a head of " << flooded << " bytes was still read after 700 ms";
  // Kernel buffers on both sides take in bytes the server never reads, so the bound lies far above
  // 64 KiB.
  EXPECT_LT(flooded, std::size_t{16} << 20);
  EXPECT_EQ(stored(), 0);
  // Meanwhile the service still serves others.
  auto answer = post_report(installer_form(new_guid(), gzip(failed_log("x"))));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
}

TEST_P(ServiceTest, LimitsRequestsPerClientAddress) {
  ServeOptions options;
  options.rate_limit_per_minute = 5;
  start(options);
  httplib::Client client("127.0.0.1", service_->public_port());
  std::vector<int> statuses;
  for (int request = 0; request < 7; ++request) {
    auto answer = client.Get("/track/x?state=Downloading&nocache=1");
    ASSERT_TRUE(answer);
    statuses.push_back(answer->status);
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 200, 200, 200, 200, 429, 429}));
  // This upload comes over a new connection and to another path and is still refused: the limit
  // counts the address, across connections and kinds of request.
  auto refused = post_report(installer_form(new_guid(), gzip(failed_log("x"))));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(stored(), 0);
  auto funnel = store_->funnel("");
  ASSERT_TRUE(funnel);
  // Five and not seven: a refused hit is not counted.
  EXPECT_EQ(funnel->totals["Downloading"], 5);
}

TEST_P(ServiceTest, CountsTrackingHitsPerDayStateAndInstaller) {
  start();
  const int port = service_->public_port();
  // The first two targets have a second "?" before the state. They differ only in the order of
  // brand and app and in nocache, and must count as one installer.
  const char* targets[] = {
      "/track/download?brand=s&app=r?state=Downloading&nocache=1734500000001",
      "/track/download?app=r&brand=s?state=Downloading&nocache=1734500000002",
      "/track/install?state=Installing&nocache=3",
      "/track/success?state=success&nocache=4",
  };
  for (const char* target : targets) {
    // Sent raw so that the second "?" arrives exactly as written. "Connection: close" ends the
    // read with the answer; a connection kept open could use up the 5 s patience.
    auto answer = raw_exchange(port, std::string("GET ") + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(status_of(answer.text), "HTTP/1.1 200 OK") << target;
    // A cached answer would keep later hits from reaching the server and being counted.
    EXPECT_NE(answer.text.find("Cache-Control: no-store"), std::string::npos) << target;
  }
  auto bad = raw_exchange(port, "GET /track/x?nocache=1 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(status_of(bad.text), "HTTP/1.1 400 Bad Request");
  auto funnel = store_->funnel("");
  ASSERT_TRUE(funnel);
  EXPECT_EQ(funnel->totals, (std::map<std::string, std::int64_t>{{"Downloading", 2}, {"Installing", 1}, {"success", 1}}));
  // There is one row per day, state and installer: four hits, of which the two downloads share a
  // row.
  ASSERT_EQ(funnel->days.size(), 3U);
  // The installer is the path after /track/ with its own parameters sorted; the state and nocache
  // are left out.
  EXPECT_EQ(funnel->days[0].installer, "download?app=r&brand=s");
  EXPECT_EQ(funnel->days[0].hits, 2);
}

TEST_P(ServiceTest, KeepsTheAdminSideOffThePublicListener) {
  start();
  (void)post_report(installer_form(new_guid(), gzip(failed_log("x"))));
  httplib::Client public_client("127.0.0.1", service_->public_port());
  httplib::Client admin_client("127.0.0.1", service_->admin_port());
  // The same paths go to both listeners, so a 404 on the public one cannot come from a misspelt
  // path.
  for (const char* path : {"/health", "/api/failures", "/api/funnel"}) {
    auto on_public = public_client.Get(path);
    ASSERT_TRUE(on_public) << path;
    EXPECT_EQ(on_public->status, 404) << path;
    auto on_admin = admin_client.Get(path);
    ASSERT_TRUE(on_admin) << path;
    EXPECT_EQ(on_admin->status, 200) << path;
  }
  auto groups = nlohmann::json::parse(admin_client.Get("/api/failures")->body);
  ASSERT_EQ(groups.size(), 1U);
  EXPECT_EQ(groups[0]["signature"], "x");
  EXPECT_EQ(groups[0]["count"], 1);
}

TEST_P(ServiceTest, PurgesOldReportsAndHits) {
  // Written straight to the store, since this test needs to choose the date of receipt itself.
  StoredReport old_report;
  old_report.guid = new_guid();
  old_report.received_at = "2020-01-01T00:00:00Z";
  old_report.signature = "old";
  old_report.log_gzip = gzip("x");
  ASSERT_TRUE(store_->add_report(old_report));
  ASSERT_TRUE(store_->count_hit("2020-01-01", "error", "x"));
  // Serving purges at start and then once a day.
  start();
  // The purge may still be running when start() returns, so poll for up to 5 s (50 × 100 ms).
  for (int waited = 0; waited < 50 && stored() != 0; ++waited) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(stored(), 0);
  auto funnel = store_->funnel("");
  ASSERT_TRUE(funnel);
  EXPECT_TRUE(funnel->days.empty());
}

// Reports added at the same moment are committed together: each thread still learns whether
// its own report was stored, a GUID sent twice is stored once, and a report the database
// refuses (here by a trigger) costs the others in its transaction nothing.
TEST_P(ServiceTest, WritesReportsAddedTogetherEachWithItsOwnOutcome) {
  auto administration = open_database(database_url_);
  ASSERT_TRUE(administration) << administration.error().text();
  // The two databases fail differently: SQLite's ABORT undoes the one statement, while an
  // exception in PostgreSQL makes the whole transaction unusable until a rollback, if need be to a
  // savepoint.
  auto refusing = GetParam() == Backend::sqlite
                      ? (*administration)
                            ->execute_script(
                                "CREATE TRIGGER refuse BEFORE INSERT ON reports WHEN NEW.app_id = 'refused' "
                                "BEGIN SELECT RAISE(ABORT, 'refused'); END")
                      : (*administration)
                            ->execute_script(
                                "CREATE FUNCTION refuse() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refused'; "
                                "END $$ LANGUAGE plpgsql; CREATE TRIGGER refuse BEFORE INSERT ON reports FOR EACH "
                                "ROW WHEN (NEW.app_id = 'refused') EXECUTE FUNCTION refuse()");
  ASSERT_TRUE(refusing) << refusing.error().text();

  constexpr int threads = 8;
  constexpr int guids = 60;
  std::vector<StoredReport> reports;
  for (int index = 0; index < guids; ++index) {
    StoredReport report;
    report.guid = new_guid();
    report.received_at = "2026-12-18T05:56:15Z";
    // Indexes 3, 13, 23, 33, 43 and 53 are refused, which leaves 54 of the 60 reports to be
    // stored.
    report.app_id = index % 10 == 3 ? "refused" : "com.x.installer";
    report.signature = "failure " + std::to_string(index % 4);
    report.log_gzip = gzip(failed_log("failure " + std::to_string(index)));
    reports.push_back(report);
  }
  // Each GUID is added by two threads, in different orders.
  std::vector<std::vector<std::optional<bool>>> outcomes(2, std::vector<std::optional<bool>>(guids));
  // Both tables are indexed by copy and then by report. Each slot is written by a single thread,
  // so no lock is needed. An outcome without a value means the report got an error or no answer.
  std::vector<std::vector<std::string>> errors(2, std::vector<std::string>(guids));
  {
    // The jthreads join at the end of this block, so every outcome is in place before the checks
    // read it.
    std::vector<std::jthread> adding;
    for (int thread = 0; thread < threads; ++thread) {
      // `thread` is captured by value because the loop changes it while earlier threads run.
      adding.emplace_back([&, thread] {
        const int copy = thread % 2;
        // The four threads of a copy share out the 60 steps, and copy 1 counts from the end.
        // Thread 5, for example, has copy 1 and starts at step 2, so it adds reports 57, 53, 49
        // and so on.
        for (int step = thread / 2; step < guids; step += threads / 2) {
          const int index = copy == 0 ? step : guids - 1 - step;
          auto added = store_->add_report(reports[static_cast<std::size_t>(index)]);
          if (added) {
            outcomes[copy][static_cast<std::size_t>(index)] = *added;
          } else {
            errors[copy][static_cast<std::size_t>(index)] = added.error().text();
          }
        }
      });
    }
  }
  std::int64_t expected = 0;
  for (std::size_t index = 0; index < reports.size(); ++index) {
    if (reports[index].app_id == "refused") {
      for (int copy = 0; copy < 2; ++copy) {
        // This tests whether the optional holds a value, not the bool inside: a refused report
        // must not be told "stored" or "duplicate".
        EXPECT_FALSE(outcomes[copy][index]) << index;
        EXPECT_NE(errors[copy][index].find("refused"), std::string::npos) << index << ": " << errors[copy][index];
      }
      continue;
    }
    ++expected;
    ASSERT_TRUE(outcomes[0][index] && outcomes[1][index]) << index << ": " << errors[0][index] << errors[1][index];
    // One add must return true and the other false; which thread wins is left open.
    EXPECT_NE(*outcomes[0][index], *outcomes[1][index]) << "GUID " << index << " stored once, the other upload told so";
  }
  EXPECT_EQ(stored(), expected);
}

// Every test above runs once per database, and the name function makes the last part of its name
// "SQLite" or "PostgreSQL" instead of a number.
INSTANTIATE_TEST_SUITE_P(Databases, ServiceTest, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& test) { return test.param == Backend::sqlite ? "SQLite" : "PostgreSQL"; });

}  // namespace
}  // namespace loftwise::reports

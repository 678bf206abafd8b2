// The dashboard's API on the admin listener, over loopback HTTP, on SQLite and on the real
// PostgreSQL server the ctest fixture reports_postgresql starts: the funnel, the groups, one
// group and one report with its log, each walked page by page through its cursors; refusals of
// bad input; and the headers every admin answer carries.
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "report/gzip.hpp"
#include "reports/dashboard_api.hpp"
#include "reports/dashboard_store.hpp"
#include "reports/report_service.hpp"
#include "reports/report_store.hpp"
#include "support.hpp"

namespace loftwise::reports {
namespace {

using Json = nlohmann::json;

std::string gzip(const std::string& text) {
  std::vector<std::uint8_t> content(text.begin(), text.end());
  auto bytes = report::compress_to_gzip(content);
  EXPECT_TRUE(bytes);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

enum class Backend { sqlite, postgresql };

std::optional<std::string> postgresql_server() {
  auto url = testing::read_file(std::filesystem::path(LOFTWISE_BINARY_DIR) / "reports-postgresql" / "url");
  while (!url.empty() && (url.back() == '\n' || url.back() == ' ')) url.pop_back();
  if (url.empty()) return std::nullopt;
  return url;
}

// A page of two files, as the build embeds the real one.
const char page_document[] = "<!DOCTYPE html><title>dashboard</title><script type=\"module\" src=\"/assets/main-1.js\"></script>";
const char page_script[] = "console.log('dashboard')";
const std::vector<DashboardFile> page_files = {
    {"/index.html", page_document, page_document + sizeof page_document - 1},
    {"/assets/main-1.js", page_script, page_script + sizeof page_script - 1},
};

class DashboardTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    std::string url;
    if (GetParam() == Backend::sqlite) {
      url = "sqlite:" + (folder_.path() / "reports.db").string();
    } else {
      auto server = postgresql_server();
      if (!server) GTEST_SKIP() << "no PostgreSQL server: run through ctest, whose fixture reports_postgresql starts it";
      auto administration = open_database(*server + "postgres");
      ASSERT_TRUE(administration) << administration.error().text();
      std::string name = "dashboard_" + std::to_string(std::random_device{}()) + std::to_string(::getpid());
      ASSERT_TRUE((*administration)->execute_script("CREATE DATABASE " + name));
      url = *server + name;
    }
    auto connection = open_database(url);
    ASSERT_TRUE(connection) << connection.error().text();
    store_ = std::make_unique<ReportStore>(std::move(*connection));
    ASSERT_TRUE(store_->migrate());
    ServeOptions options;
    options.public_listen = {"127.0.0.1", 0};
    options.admin_listen = {"127.0.0.1", 0};
    options.public_url = "https://reports.example.com";
    options.workers = 2;
    options.retention_days = 0;
    options.dashboard_files = &page_files;
    service_ = std::make_unique<ReportService>(*store_, options);
    auto started = service_->start();
    ASSERT_TRUE(started) << started.error().text();
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", service_->admin_port());
  }

  void add(const std::string& received_at, const std::string& signature, const std::string& installer_version = "1.1.3",
           const std::string& product_version = "2.10", const std::string& log = "log") {
    StoredReport report;
    const auto number = std::to_string(++added_);
    report.guid = "00000000-0000-4000-8000-" + std::string(12 - number.size(), '0') + number;
    report.received_at = received_at;
    report.installer_version = installer_version;
    report.product_version = product_version;
    report.system = "macOS 14.5";
    report.architecture = "arm64";
    report.stage = "Installing";
    report.failure = signature;
    report.signature = signature;
    report.log_gzip = gzip(log);
    auto stored = store_->add_report(report);
    ASSERT_TRUE(stored && *stored) << report.guid;
    last_guid_ = report.guid;
  }

  void hit(const std::string& day, const std::string& state, int times, const std::string& installer = "download?brand=s") {
    for (int index = 0; index < times; ++index) ASSERT_TRUE(store_->count_hit(day, state, installer));
  }

  // The answer's JSON; fails the test on another status.
  Json get(const std::string& path, httplib::Params params = {}) {
    auto answer = admin_->Get(path, params, httplib::Headers{});
    EXPECT_TRUE(answer) << path;
    if (!answer) return nullptr;
    EXPECT_EQ(answer->status, 200) << path << ": " << answer->body;
    return Json::parse(answer->body, nullptr, false);
  }

  int status_of(const std::string& path, httplib::Params params = {}) {
    auto answer = admin_->Get(path, params, httplib::Headers{});
    return answer ? answer->status : -1;
  }

  // Every entry of a list, following its cursors to the end; the pages seen on the way.
  std::vector<Json> walk(const std::string& path, httplib::Params params, const std::string& list, int& pages) {
    std::vector<Json> entries;
    pages = 0;
    for (;;) {
      auto page = get(path, params);
      if (page.is_discarded() || !page.is_object() || ++pages > 100) break;
      for (const auto& entry : page[list]) entries.push_back(entry);
      if (page["next_cursor"].is_null()) break;
      params.erase("cursor");
      params.emplace("cursor", page["next_cursor"].get<std::string>());
    }
    return entries;
  }

  testing::TemporaryFolder folder_;
  std::unique_ptr<ReportStore> store_;
  std::unique_ptr<ReportService> service_;
  std::unique_ptr<httplib::Client> admin_;
  int added_ = 0;
  std::string last_guid_;
};

TEST_P(DashboardTest, FunnelCountsHitsAndReportsPerDayPageByPage) {
  hit("2026-12-01", "Downloading", 5);
  hit("2026-12-01", "Installing", 4);
  hit("2026-12-01", "success", 3);
  hit("2026-12-01", "error", 1);
  hit("2026-12-03", "Downloading", 2, "download?brand=other");
  hit("2026-11-30", "Downloading", 7);  // before the range
  add("2026-12-01T10:00:00Z", "a");
  add("2026-12-03T23:59:59Z", "a", "1.2.0");
  add("2026-12-04T00:00:00Z", "a");  // at the range's end, which is not in it

  httplib::Params range{{"from", "2026-12-01"}, {"to", "2026-12-04"}, {"limit", "2"}};
  int pages = 0;
  auto days = walk("/api/v1/funnel", range, "days", pages);
  EXPECT_EQ(pages, 2);
  ASSERT_EQ(days.size(), 3U);  // every day of the range once, a day without hits as zeros
  EXPECT_EQ(days[0], Json::parse(R"({"day":"2026-12-01","download":5,"install":4,"success":3,"error":1,"reports":1})"));
  EXPECT_EQ(days[1], Json::parse(R"({"day":"2026-12-02","download":0,"install":0,"success":0,"error":0,"reports":0})"));
  EXPECT_EQ(days[2], Json::parse(R"({"day":"2026-12-03","download":2,"install":0,"success":0,"error":0,"reports":1})"));

  // A version narrows the reports; hits carry no version and stay.
  range.emplace("installer_version", "1.2.0");
  days = walk("/api/v1/funnel", range, "days", pages);
  ASSERT_EQ(days.size(), 3U);
  EXPECT_EQ(days[0]["reports"], 0);
  EXPECT_EQ(days[0]["download"], 5);
  EXPECT_EQ(days[2]["reports"], 1);
}

TEST_P(DashboardTest, GroupsComeLargestFirstWithTheirTrendAcrossPages) {
  // Five groups, two of them tied on count: the cursor must neither skip nor repeat one.
  const std::map<std::string, int> counts{{"e <- tie", 2}, {"b", 4}, {"d <- tie", 2}, {"a", 5}, {"c", 3}};
  for (const auto& [signature, count] : counts) {
    for (int index = 0; index < count; ++index) add("2026-12-1" + std::to_string(index) + "T08:00:00Z", signature);
  }
  add("2026-12-10T09:00:00Z", "a", "1.0.0", "3.0");
  add("2026-10-01T09:00:00Z", "a");  // before the range

  int pages = 0;
  auto groups = walk("/api/v1/groups", {{"from", "2026-12-01"}, {"to", "2026-12-31"}, {"limit", "2"}}, "groups", pages);
  EXPECT_EQ(pages, 3);
  std::vector<std::string> order;
  for (const auto& group : groups) order.push_back(group["signature"]);
  EXPECT_EQ(order, (std::vector<std::string>{"a", "b", "c", "d <- tie", "e <- tie"}));
  ASSERT_FALSE(groups.empty());
  const auto& largest = groups[0];
  EXPECT_EQ(largest["count"], 6);
  EXPECT_EQ(largest["first_seen"], "2026-12-10T08:00:00Z");
  EXPECT_EQ(largest["last_seen"], "2026-12-14T08:00:00Z");
  EXPECT_EQ(largest["installer_versions"], Json::parse(R"(["1.0.0","1.1.3"])"));
  EXPECT_EQ(largest["product_versions"], Json::parse(R"(["2.10","3.0"])"));
  EXPECT_EQ(largest["systems"], Json::parse(R"(["macOS 14.5"])"));
  EXPECT_EQ(largest["architectures"], Json::parse(R"(["arm64"])"));
  // The 30 days up to Dec 30: Dec 1 is the first, Dec 10 the tenth.
  ASSERT_EQ(largest["trend"].size(), 30U);
  EXPECT_EQ(largest["trend"][9], 2);
  EXPECT_EQ(largest["trend"][13], 1);
  EXPECT_EQ(largest["trend"][0], 0);

  auto narrowed = get("/api/v1/groups", {{"from", "2026-12-01"}, {"to", "2026-12-31"}, {"product_version", "3.0"}});
  ASSERT_EQ(narrowed["groups"].size(), 1U);
  EXPECT_EQ(narrowed["groups"][0]["count"], 1);
  EXPECT_TRUE(narrowed["next_cursor"].is_null());
}

TEST_P(DashboardTest, AGroupListsItsReportsNewestFirstAndOpensTheirLogs) {
  // A signature with characters an address must carry as they are.
  const std::string signature = "failed <script>alert(1)</script> & 100% <- <path>";
  const std::string log = "[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: <img src=x onerror=alert(1)>\n";
  for (int index = 0; index < 5; ++index) add("2026-12-05T10:00:00Z", signature);  // one second, five reports
  add("2026-12-06T10:00:00Z", signature, "1.1.3", "2.10", log);
  const auto newest = last_guid_;
  add("2026-12-06T11:00:00Z", "another");

  int pages = 0;
  httplib::Params asked{{"signature", signature}, {"from", "2026-12-01"}, {"to", "2026-12-31"}, {"limit", "2"}};
  auto reports = walk("/api/v1/group", asked, "reports", pages);
  EXPECT_EQ(pages, 3);
  ASSERT_EQ(reports.size(), 6U);
  EXPECT_EQ(reports[0]["guid"], newest);
  std::set<std::string> seen;
  for (std::size_t index = 0; index < reports.size(); ++index) {
    seen.insert(reports[index]["guid"].get<std::string>());
    if (index > 0) {
      EXPECT_GE(reports[index - 1]["received_at"], reports[index]["received_at"]);
    }
  }
  EXPECT_EQ(seen.size(), 6U);
  auto page = get("/api/v1/group", asked);
  EXPECT_EQ(page["group"]["signature"], signature);
  EXPECT_EQ(page["group"]["count"], 6);

  auto report = get("/api/v1/reports/" + newest);
  EXPECT_EQ(report["log"], log);  // as the installer wrote it: the page shows it as text
  EXPECT_EQ(report["signature"], signature);
  EXPECT_EQ(report["log_problem"], "");

  EXPECT_EQ(status_of("/api/v1/group", {{"signature", "nothing like it"}}), 404);
  EXPECT_EQ(status_of("/api/v1/reports/00000000-0000-4000-8000-999999999999"), 404);
}

TEST_P(DashboardTest, VersionsWithRisingReportsComeFirst) {
  // 1.0 has more reports but fewer in the range's later half; 1.1's are rising.
  for (int index = 0; index < 4; ++index) add("2026-12-02T10:00:00Z", "a", "1.0");
  add("2026-12-20T10:00:00Z", "a", "1.0");
  add("2026-12-02T10:00:00Z", "a", "1.1");
  add("2026-12-21T10:00:00Z", "a", "1.1");
  add("2026-12-22T10:00:00Z", "a", "1.1");
  // Each state on a page of its own; the query names the installer.
  hit("2026-12-02", "Downloading", 10, "download?brand=s");
  hit("2026-12-02", "success", 8, "success?brand=s");
  hit("2026-12-02", "Downloading", 3, "download?brand=other");
  auto overview = get("/api/v1/versions", {{"from", "2026-12-01"}, {"to", "2026-12-31"}});
  ASSERT_EQ(overview["installer_versions"].size(), 2U);
  EXPECT_EQ(overview["installer_versions"][0],
            Json::parse(R"({"version":"1.1","reports":3,"earlier":1,"later":2,"rising":true})"));
  EXPECT_EQ(overview["installer_versions"][1]["version"], "1.0");
  ASSERT_EQ(overview["installers"].size(), 2U);
  EXPECT_EQ(overview["installers"][0], Json::parse(R"({"installer":"brand=s","download":10,"install":0,"success":8,"error":0})"));
  EXPECT_EQ(overview["installers"][1]["installer"], "brand=other");
}

TEST_P(DashboardTest, KeptCountsAgreeWithTheReportsOverAnyRangeAndAfterAPurge) {
  // One installer version throughout: narrowed to it, an answer is read from the reports
  // themselves, and the counts kept per day must give the same answer over whole days, parts
  // of days and both, before and after retention deletes the oldest reports.
  for (const auto& at : {"2026-12-04T10:00:00Z", "2026-12-05T08:00:00Z", "2026-12-05T15:00:00Z", "2026-12-06T00:00:00Z",
                         "2026-12-06T23:59:59Z", "2026-12-07T06:00:00Z"})
    add(at, "a");
  for (const auto& at : {"2026-12-05T09:30:00Z", "2026-12-07T06:30:00Z", "2026-12-20T10:00:00Z"}) add(at, "b", "1.1.3", "3.0");
  add("2026-12-05T11:59:59Z", "c");

  const std::vector<std::pair<std::string, std::string>> ranges{
      {"2026-12-01", "2026-12-31"},                       // whole days only
      {"2026-12-05T12:00:00Z", "2026-12-07T06:30:00Z"},   // a part of a day at either end
      {"2026-12-05T09:00:00Z", "2026-12-05T18:00:00Z"},   // within one day
      {"2026-12-04T23:00:00Z", "2026-12-06T23:00:00Z"},   // a viewer's days an hour off UTC
      {"2026-12-05T00:00:00Z", "2026-12-06T00:00:01Z"}};  // a second past midnight
  auto agree = [&](const std::string& when) {
    for (const auto& [from, to] : ranges) {
      SCOPED_TRACE(when + ": " + from + " to " + to);
      const httplib::Params range{{"from", from}, {"to", to}};
      auto narrowed = range;
      narrowed.emplace("installer_version", "1.1.3");
      int pages = 0;
      const auto groups = walk("/api/v1/groups", range, "groups", pages);
      EXPECT_EQ(groups, walk("/api/v1/groups", narrowed, "groups", pages));
      for (const auto& group : groups) {
        auto one = range, one_narrowed = narrowed;
        one.emplace("signature", group["signature"].get<std::string>());
        one_narrowed.emplace("signature", group["signature"].get<std::string>());
        EXPECT_EQ(get("/api/v1/group", one)["group"], get("/api/v1/group", one_narrowed)["group"]);
      }
      EXPECT_EQ(walk("/api/v1/funnel", range, "days", pages), walk("/api/v1/funnel", narrowed, "days", pages));
    }
  };
  agree("before the purge");

  auto purged = store_->purge_before("2026-12-05T12:00:00Z");
  ASSERT_TRUE(purged);
  EXPECT_EQ(purged->reports, 4);
  agree("after the purge");

  // Dec 5 keeps one report of "a", its afternoon's; "c" is gone, and with it its group.
  auto groups = get("/api/v1/groups", {{"from", "2026-12-01"}, {"to", "2026-12-31"}});
  ASSERT_EQ(groups["groups"].size(), 2U);
  EXPECT_EQ(groups["groups"][0]["signature"], "a");
  EXPECT_EQ(groups["groups"][0]["count"], 4);
  EXPECT_EQ(groups["groups"][0]["first_seen"], "2026-12-05T15:00:00Z");
  EXPECT_EQ(groups["groups"][0]["trend"][4], 1);  // Dec 5 of the 30 days from Dec 1
  EXPECT_EQ(groups["groups"][1]["product_versions"], Json::parse(R"(["3.0"])"));
  EXPECT_EQ(status_of("/api/v1/group", {{"signature", "c"}, {"from", "2026-12-01"}, {"to", "2026-12-31"}}), 404);
  auto versions = get("/api/v1/versions", {{"from", "2026-12-01"}, {"to", "2026-12-31"}});
  EXPECT_EQ(versions["installer_versions"],
            Json::parse(R"([{"version":"1.1.3","reports":6,"earlier":5,"later":1,"rising":false}])"));
  EXPECT_EQ(versions["product_versions"][0]["version"], "2.10");
  EXPECT_EQ(versions["product_versions"][0]["reports"], 4);
}

TEST_P(DashboardTest, RefusesWhatItCannotRead) {
  add("2026-12-05T10:00:00Z", "a");
  add("2026-12-05T10:00:00Z", "b");
  auto first = get("/api/v1/groups", {{"from", "2026-12-01"}, {"to", "2026-12-31"}, {"limit", "1"}});
  ASSERT_TRUE(first["next_cursor"].is_string());
  const std::string groups_cursor = first["next_cursor"];
  const struct {
    std::string path;
    httplib::Params params;
  } cases[] = {
      {"/api/v1/groups", {{"from", "yesterday"}}},
      {"/api/v1/groups", {{"from", "2026-02-30"}}},
      {"/api/v1/groups", {{"to", "2026-12-01T25:00:00Z"}}},
      {"/api/v1/groups", {{"from", "2026-12-05"}, {"to", "2026-12-01"}}},
      {"/api/v1/groups", {{"limit", "0"}}},
      {"/api/v1/groups", {{"limit", "ten"}}},
      {"/api/v1/groups", {{"cursor", "not a cursor"}}},
      {"/api/v1/groups", {{"cursor", "WyJncm91cHMiXQ"}}},  // ["groups"]: no key
      {"/api/v1/funnel", {{"cursor", groups_cursor}}},     // another list's
      {"/api/v1/group", {}},
      {"/api/v1/reports/not-a-guid", {}},
  };
  for (const auto& refused : cases) {
    std::string described = refused.path;
    for (const auto& [name, value] : refused.params) described += " " + name + "=" + value;
    EXPECT_EQ(status_of(refused.path, refused.params), 400) << described;
  }
  // Without a range: the last 30 days, today included.
  EXPECT_EQ(status_of("/api/v1/groups"), 200);
  // A page size above the largest is cut to it, not refused.
  EXPECT_EQ(status_of("/api/v1/groups", {{"limit", "100000"}}), 200);
}

TEST_P(DashboardTest, EveryAdminAnswerForbidsInlineScriptAndSniffing) {
  add("2026-12-05T10:00:00Z", "a");
  const std::pair<std::string, int> answers[] = {
      {"/", 200},
      {"/assets/main-1.js", 200},
      {"/api/v1/groups", 200},
      {"/health", 200},
      {"/api/failures", 200},
      {"/no/such/thing", 404},
      {"/assets/missing.js", 404},
      {"/api/v1/groups?from=x", 400},
  };
  for (const auto& [path, status] : answers) {
    auto answer = admin_->Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, status) << path;
    auto policy = answer->get_header_value("Content-Security-Policy");
    EXPECT_NE(policy.find("script-src 'self'"), std::string::npos) << path;
    EXPECT_EQ(policy.find("unsafe-inline"), std::string::npos) << path;
    EXPECT_EQ(policy.find("http"), std::string::npos) << path;  // no other origin
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff") << path;
  }
  auto document = admin_->Get("/");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->body, page_document);
  EXPECT_EQ(document->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto script = admin_->Get("/assets/main-1.js");
  ASSERT_TRUE(script);
  EXPECT_EQ(script->get_header_value("Content-Type"), "application/javascript; charset=utf-8");

  // Left as they are for a browser that accepts Brotli: httplib's Brotli takes half a second.
  for (const char* path : {"/assets/main-1.js", "/api/v1/groups"}) {
    auto answer = admin_->Get(path, {{"Accept-Encoding", "gzip, deflate, br, zstd"}});
    ASSERT_TRUE(answer) << path;
    EXPECT_FALSE(answer->has_header("Content-Encoding")) << path;
  }

  // None of it on the public listener.
  httplib::Client public_client("127.0.0.1", service_->public_port());
  for (const char* path : {"/", "/api/v1/groups", "/assets/main-1.js"}) {
    auto answer = public_client.Get(path);
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, DashboardTest, ::testing::Values(Backend::sqlite, Backend::postgresql),
                         [](const auto& test) { return test.param == Backend::sqlite ? "SQLite" : "PostgreSQL"; });

}  // namespace
}  // namespace loftwise::reports

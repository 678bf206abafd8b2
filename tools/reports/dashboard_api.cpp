/*
 * Turns the dashboard's HTTP requests into reads through DashboardStore and answers with JSON,
 * plain-text errors or the built page's bytes. A list request first goes through
 * read_page_request, which either yields the range, versions, limit and cursor keys or has already
 * answered 400. The handler then asks the store, answers 503 if the read fails, and builds its
 * JSON from the result. A cursor leaves through next_cursor and comes back through read_cursor, so
 * the list name a handler gives to both must be the same, and its key count must match the keys
 * the store puts in next_after.
 */
#include "reports/dashboard_api.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <map>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "reports/dashboard_store.hpp"
#include "reports/report_intake.hpp"
#include "reports/report_json.hpp"
#include "reports/report_service.hpp"

namespace loftwise::reports {
namespace {

// Adds the final newline itself, so callers pass bare text. It returns void, which lets a handler
// leave early with `return answer_text(...)`.
void answer_text(httplib::Response& response, int status, const std::string& text) {
  response.status = status;
  response.set_content(text + "\n", "text/plain; charset=utf-8");
}

// Logs are the installer's bytes: text that is not UTF-8 is shown with replacement characters
// rather than refused. The charset also keeps httplib from compressing the answer: it picks
// Brotli at its slowest setting for "application/json" whenever a browser accepts it, half a
// second for a quarter megabyte here; on loopback or a tunnel the bytes cost less, and a
// proxy in front compresses as it is told.
void answer_json(httplib::Response& response, const nlohmann::ordered_json& value) {
  // Counts change as reports arrive, so no browser or proxy may keep an answer.
  response.set_header("Cache-Control", "no-store");
  // -1 asks for a single line and false leaves non-ASCII characters as UTF-8. With its default
  // handler dump would throw at the first invalid byte.
  response.set_content(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), "application/json; charset=utf-8");
}

// The script is named so that httplib leaves it as it is (see answer_json).
std::string_view content_type(std::string_view path) {
  // Endings are compared with their case. None of them is the end of another (".json" does not end
  // in ".js"), so the order of the table does not matter. The views returned point at literals and
  // stay valid after the array is gone.
  const std::pair<std::string_view, std::string_view> types[] = {{".html", "text/html; charset=utf-8"},
                                                                 {".js", "application/javascript; charset=utf-8"},
                                                                 {".css", "text/css; charset=utf-8"},
                                                                 {".svg", "image/svg+xml"},
                                                                 {".png", "image/png"},
                                                                 {".woff2", "font/woff2"},
                                                                 {".ico", "image/x-icon"},
                                                                 {".json", "application/json"}};
  for (const auto& [ending, type] : types) {
    if (path.ends_with(ending)) return type;
  }
  // An unknown ending is sent as plain bytes; nosniff, set in route_dashboard, keeps the browser
  // from guessing a type.
  return "application/octet-stream";
}

// The range and versions of a request, or the reason it cannot be read. Without a range the
// dashboard shows the 30 UTC days up to the end of today.
std::optional<DashboardFilter> read_filter(const httplib::Request& request, std::string& problem) {
  DashboardFilter filter;
  // Floor gives today's midnight and the added day gives tomorrow's, because `to` is exclusive. At
  // 15:00 on 10 May the default range runs from 11 April 00:00 to 11 May 00:00, which takes in all
  // of today.
  auto end_of_today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now()) + std::chrono::days(1);
  filter.to = utc_time_text(end_of_today);
  filter.from = utc_time_text(end_of_today - std::chrono::days(30));
  for (auto [name, field] : {std::pair{"from", &filter.from}, std::pair{"to", &filter.to}}) {
    // Each end falls back to its default on its own, and an empty parameter counts as a missing
    // one.
    if (!request.has_param(name) || request.get_param_value(name).empty()) continue;
    // A bare day becomes its midnight. As `to` it therefore leaves that day out: to cover 10 May
    // in full a client sends 11 May.
    auto time = read_utc_time(request.get_param_value(name));
    if (!time) {
      problem = std::string(name) + " is not a UTC day or time";
      return std::nullopt;
    }
    *field = *time;
  }
  // Comparing the texts compares the times because read_utc_time writes a fixed width with the
  // largest unit first; the defaults from utc_time_text have to be in the same form. Equal ends
  // are refused too, since a half-open range between them holds nothing.
  if (filter.to <= filter.from) {
    problem = "to is not after from";
    return std::nullopt;
  }
  // A missing parameter reads as an empty string, which the store takes as "any version".
  filter.installer_version = request.get_param_value("installer_version");
  filter.product_version = request.get_param_value("product_version");
  if (filter.installer_version.size() > longest_form_text || filter.product_version.size() > longest_form_text) {
    problem = "a version is longer than any stored";
    return std::nullopt;
  }
  return filter;
}

// Gives 0 when no limit was asked for, so the store picks the list's own default. A 0 sent by the
// client is refused, which keeps the two cases apart. There is no upper bound here: page_size in
// the store cuts large values down.
std::optional<int> read_limit(const httplib::Request& request) {
  if (!request.has_param("limit")) return 0;
  auto text = request.get_param_value("limit");
  int limit = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), limit);
  // The whole text must be the number: "", "10x", "-5" and a value too large for an int all end
  // here.
  if (error != std::errc() || end != text.data() + text.size() || limit < 1) return std::nullopt;
  return limit;
}

// The request's filter, page size and cursor of `list`, or an answer of 400 saying why not.
struct PageRequest {
  DashboardFilter filter;
  // 0 stands for the list's default size.
  int limit = 0;
  // The sort keys of the last row already shown, without the list's name; empty for the first
  // page.
  std::vector<std::string> after;
};
// On nullopt the answer is already in `response`, so the caller just returns. `keys` is how many
// sort keys place a row in the list: one for a day, two for a count and a signature, none for a
// list that has no further pages.
std::optional<PageRequest> read_page_request(const httplib::Request& request, httplib::Response& response, std::string_view list,
                                             std::size_t keys) {
  std::string problem;
  auto filter = read_filter(request, problem);
  if (!filter) {
    answer_text(response, 400, problem);
    return std::nullopt;
  }
  auto limit = read_limit(request);
  if (!limit) {
    answer_text(response, 400, "limit is not a positive number");
    return std::nullopt;
  }
  PageRequest page{std::move(*filter), *limit, {}};
  if (request.has_param("cursor") && !request.get_param_value("cursor").empty()) {
    // Checks the cursor's form, its list and the number of keys; what the keys mean is left to the
    // store.
    auto after = read_cursor(request.get_param_value("cursor"), list, keys);
    if (!after) {
      answer_text(response, 400, "cursor is not one this service gave");
      return std::nullopt;
    }
    page.after = std::move(*after);
  }
  return page;
}

// A JSON null tells the client that the list ends here.
nlohmann::ordered_json next_cursor(std::string_view list, const std::vector<std::string>& after) {
  if (after.empty()) return nullptr;
  return cursor_text(list, after);
}

// Returns the range as it was applied, with defaults filled in and times in their normal form, not
// as the client typed it.
nlohmann::ordered_json range_json(const DashboardFilter& filter) {
  return {{"from", filter.from},
          {"to", filter.to},
          {"installer_version", filter.installer_version},
          {"product_version", filter.product_version}};
}

// `trend` is an array with one count per UTC day, oldest first; with_details in the store fills it
// together with the four lists.
nlohmann::ordered_json group_json(const GroupSummary& group) {
  return {{"signature", group.signature},
          {"count", group.count},
          {"first_seen", group.first_seen},
          {"last_seen", group.last_seen},
          {"trend", group.trend},
          {"installer_versions", group.installer_versions},
          {"product_versions", group.product_versions},
          {"systems", group.systems},
          {"architectures", group.architectures}};
}

// `rising` is worked out here, so clients need not know the rule. The order of the list is the
// store's, with rising versions first.
nlohmann::ordered_json versions_json(const std::vector<VersionFailures>& versions) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& version : versions) {
    list.push_back({{"version", version.version},
                    {"reports", version.reports},
                    {"earlier", version.earlier},
                    {"later", version.later},
                    {"rising", version.rising()}});
  }
  return list;
}

}  // namespace

// Call this before the server starts listening. set_default_headers replaces the whole set, so a
// later call on the same server would drop these headers.
void route_dashboard(httplib::Server& server, ReportStore& store, const std::vector<DashboardFile>& files) {
  // On every admin answer, errors and the older routes included: the page and anything an
  // answer could be taken for load nothing but this listener's own scripts and styles.
  server.set_default_headers({{"Content-Security-Policy", std::string(dashboard_content_security_policy)},
                              {"X-Content-Type-Options", "nosniff"},
                              {"Referrer-Policy", "no-referrer"},
                              {"X-Frame-Options", "DENY"}});
  // Handlers outlive this call, so they share ownership of the object. httplib runs them on
  // several threads, so requests can use it at the same time.
  auto dashboard = std::make_shared<DashboardStore>(store);

  server.Get("/api/v1/funnel", [dashboard](const httplib::Request& request, httplib::Response& response) {
    auto asked = read_page_request(request, response, "funnel", 1);
    if (!asked) return;
    auto page = dashboard->funnel(asked->filter, asked->after, asked->limit);
    if (!page) return answer_text(response, 503, page.error().text());
    auto days = nlohmann::ordered_json::array();
    for (const auto& day : page->days) {
      days.push_back({{"day", day.day},
                      {"download", day.download},
                      {"install", day.install},
                      {"success", day.success},
                      {"error", day.error},
                      {"reports", day.reports}});
    }
    answer_json(response,
                {{"range", range_json(asked->filter)}, {"days", days}, {"next_cursor", next_cursor("funnel", page->next_after)}});
  });

  server.Get("/api/v1/versions", [dashboard](const httplib::Request& request, httplib::Response& response) {
    // No keys: this answer has no next page. The limit applies separately to each of its three
    // lists.
    auto asked = read_page_request(request, response, "versions", 0);
    if (!asked) return;
    auto overview = dashboard->versions(asked->filter, asked->limit);
    if (!overview) return answer_text(response, 503, overview.error().text());
    auto installers = nlohmann::ordered_json::array();
    for (const auto& rates : overview->installers) {
      installers.push_back({{"installer", rates.installer},
                            {"download", rates.download},
                            {"install", rates.install},
                            {"success", rates.success},
                            {"error", rates.error}});
    }
    answer_json(response, {{"range", range_json(asked->filter)},
                           {"installer_versions", versions_json(overview->installer_versions)},
                           {"product_versions", versions_json(overview->product_versions)},
                           {"installers", installers}});
  });

  server.Get("/api/v1/groups", [dashboard](const httplib::Request& request, httplib::Response& response) {
    // The two keys are the count and the signature of the last group shown.
    auto asked = read_page_request(request, response, "groups", 2);
    if (!asked) return;
    auto page = dashboard->groups(asked->filter, asked->after, asked->limit);
    if (!page) return answer_text(response, 503, page.error().text());
    auto groups = nlohmann::ordered_json::array();
    for (const auto& group : page->groups) groups.push_back(group_json(group));
    answer_json(
        response,
        {{"range", range_json(asked->filter)}, {"groups", groups}, {"next_cursor", next_cursor("groups", page->next_after)}});
  });

  // The signature travels as a parameter: it holds any character a failure text may.
  server.Get("/api/v1/group", [dashboard](const httplib::Request& request, httplib::Response& response) {
    auto signature = request.get_param_value("signature");
    if (signature.empty()) return answer_text(response, 400, "missing signature");
    // Here the keys are the time received and the GUID of the last report shown.
    auto asked = read_page_request(request, response, "group", 2);
    if (!asked) return;
    auto page = dashboard->group(signature, asked->filter, asked->after, asked->limit);
    if (!page) return answer_text(response, 503, page.error().text());
    // The outer Result tells a failed read, the inner optional an absent group. A signature whose
    // reports all lie outside the range or the versions asked for also ends here.
    if (!*page) return answer_text(response, 404, "no such group in this range");
    auto reports = nlohmann::ordered_json::array();
    for (const auto& report : (*page)->reports) {
      reports.push_back({{"guid", report.guid},
                         {"received_at", report.received_at},
                         {"installer_version", report.installer_version},
                         {"product_version", report.product_version},
                         {"system", report.system},
                         {"architecture", report.architecture},
                         {"stage", report.stage}});
    }
    answer_json(response, {{"range", range_json(asked->filter)},
                           {"group", group_json((*page)->group)},
                           {"reports", reports},
                           {"next_cursor", next_cursor("group", (*page)->next_after)}});
  });

  server.Get("/api/v1/reports/([^/]+)", [dashboard](const httplib::Request& request, httplib::Response& response) {
    auto guid = request.matches[1].str();
    if (!is_guid(guid)) return answer_text(response, 400, "not a GUID");
    // The lookup gets lower-case letters whatever case the address used. The parameter is unsigned
    // because tolower is undefined for negative values.
    std::transform(guid.begin(), guid.end(), guid.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    auto found = dashboard->report(guid);
    if (!found) return answer_text(response, 503, found.error().text());
    if (!*found) return answer_text(response, 404, "no such report");
    auto answer = report_json((*found)->report);
    // The store empties log_gzip once it has inflated the log, so a size taken from it now would
    // not be the stored one.
    answer.erase("log_gzip_bytes");
    answer["log"] = (*found)->log;
    // A log that cannot be inflated still gets a normal answer: `log` is empty and this text says
    // why.
    answer["log_problem"] = (*found)->log_problem;
    answer_json(response, answer);
  });

  // The page: its document at "/", its other files under their own names (hashed by the
  // build, so they may be kept). Routes are patterns: the names are looked up, not matched.
  auto by_path = std::make_shared<std::map<std::string, DashboardFile, std::less<>>>();
  // The map owns its keys, but a DashboardFile holds just a view and pointers, so the page's bytes
  // must stay in place as long as the server runs.
  for (const auto& file : files) (*by_path)[std::string(file.path)] = file;
  server.Get(
      "/|/[A-Za-z0-9._-]+|/assets/[A-Za-z0-9._-]+", [by_path](const httplib::Request& request, httplib::Response& response) {
        auto found = by_path->find(request.path == "/" ? std::string_view("/index.html") : std::string_view(request.path));
        if (found == by_path->end()) return answer_text(response, 404, "not found");
        const auto& file = found->second;
        // A changed asset gets a new hashed name, so the old address may be kept for a year (365 ×
        // 86400 seconds). The document keeps its name and must be checked again, or a browser
        // would go on asking for the previous build's assets.
        response.set_header("Cache-Control", file.path.starts_with("/assets/") ? "max-age=31536000, immutable" : "no-cache");
        response.set_content(std::string(file.begin, file.end), std::string(content_type(file.path)));
      });
}

}  // namespace loftwise::reports

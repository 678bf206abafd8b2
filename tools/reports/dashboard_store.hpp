#pragma once
// The vendor dashboard's reads: the funnel per day, the failure groups with their trend, one
// group's reports and one report with its log. Every answer is one page of a bounded size; the
// next page is asked for with the cursor the answer gives, which holds the last key shown
// (keyset paging), so a page costs the same on the first day of a database as on the last.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "reports/report_store.hpp"
#include "util/error.hpp"

namespace loftwise::reports {

// What the dashboard looks at: reports received in [from, to) (UTC times, "2026-12-01T00:00:00Z"),
// of one installer or product version when those are given (empty: any).
struct DashboardFilter {
  std::string from, to;
  std::string installer_version, product_version;
};

// A time as the API takes it: a UTC day ("2026-12-01", its start) or a UTC time
// ("2026-12-01T10:00:00Z", or with a ".123" fraction, which is dropped); nothing otherwise.
std::optional<std::string> read_utc_time(std::string_view text);

// The days of the funnel are UTC days, as the tracking hits are counted. Hits carry no
// version: the version filter narrows the reports (errors) and not the hits.
struct FunnelDayCounts {
  std::string day;
  std::int64_t download = 0, install = 0, success = 0, error = 0;
  std::int64_t reports = 0;  // problem reports received that day
};

struct FunnelPage {
  std::vector<FunnelDayCounts> days;  // every day of the page, oldest first, days without hits as zeros
  std::vector<std::string> next_after;  // the key to ask the next page after; empty on the last page
};

// A version's reports in the range, with those of its later half set against its earlier half.
struct VersionFailures {
  std::string version;
  std::int64_t reports = 0, earlier = 0, later = 0;
  bool rising() const { return later > earlier; }
};

// An installer as its tracking addresses name it (the query the branding gave its pages,
// "brand=sonvera"; empty when they have none), with its hits per state.
struct InstallerRates {
  std::string installer;
  std::int64_t download = 0, install = 0, success = 0, error = 0;
};

struct VersionOverview {
  // The most reported versions, those whose reports are rising first.
  std::vector<VersionFailures> installer_versions, product_versions;
  std::vector<InstallerRates> installers;  // the most downloaded first
};

struct GroupSummary {
  std::string signature;
  std::int64_t count = 0;
  std::string first_seen, last_seen;
  std::vector<std::int64_t> trend;  // reports per UTC day, the 30 days up to the range's end, oldest first
  std::vector<std::string> installer_versions, product_versions, systems, architectures;
};

struct GroupsPage {
  std::vector<GroupSummary> groups;  // largest first, then by signature
  std::vector<std::string> next_after;
};

struct GroupReport {
  std::string guid, received_at, installer_version, product_version, system, architecture, stage;
};

struct GroupPage {
  GroupSummary group;
  std::vector<GroupReport> reports;  // newest first
  std::vector<std::string> next_after;
};

struct ReportWithLog {
  StoredReport report;
  std::string log;  // inflated; empty when it cannot be
  std::string log_problem;  // why the log cannot be shown, when it cannot
};

// A cursor names its list and the last key of the page it follows; to the client it is an
// opaque word (Base64url of a small JSON array). Nothing when the text is not such a cursor of
// `list` with `keys` keys.
std::string cursor_text(std::string_view list, const std::vector<std::string>& after);
std::optional<std::vector<std::string>> read_cursor(std::string_view text, std::string_view list, std::size_t keys);

// Each page holds at most `limit` entries; limits above the largest are cut to it.
inline constexpr int largest_page = 200;
inline constexpr int trend_days = 30;

class DashboardStore {
 public:
  explicit DashboardStore(ReportStore& store) : store_(store) {}

  // `after` is the key a page gave as next_after, empty for the first page.
  Result<FunnelPage> funnel(const DashboardFilter& filter, const std::vector<std::string>& after, int limit);
  Result<VersionOverview> versions(const DashboardFilter& filter, int limit);
  Result<GroupsPage> groups(const DashboardFilter& filter, const std::vector<std::string>& after, int limit);
  // Nothing when the group has no report in the range.
  Result<std::optional<GroupPage>> group(const std::string& signature, const DashboardFilter& filter,
                                         const std::vector<std::string>& after, int limit);
  Result<std::optional<ReportWithLog>> report(const std::string& guid);

 private:
  Result<std::vector<GroupSummary>> with_details(std::vector<GroupSummary> groups, const DashboardFilter& filter);

  ReportStore& store_;
};

}  // namespace loftwise::reports

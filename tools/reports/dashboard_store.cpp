/*
 * Answers the dashboard's questions with SQL over stored reports, tracking hits and per-day
 * counts, and reads and writes the times and cursors those questions carry. Without a version
 * filter, pieces_of splits a range into whole days, read from the kept counts, and edges, read
 * from the reports; with one, the reports alone are read. groups and group both pass their
 * summaries through with_details, which adds the trend and the values met. Values are bound to the
 * question marks by position, so SQL text and its values must be built in the same order. Ranges
 * are half-open, and times are compared as fixed-width UTC text, so a filter's times must already
 * be in the form read_utc_time gives.
 */
#include "reports/dashboard_store.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <array>
#include <map>
#include <set>
#include <span>

#include "reports/log_inflate.hpp"
#include "util/base64.hpp"

namespace loftwise::reports {
namespace {

using Seconds = std::chrono::sys_seconds;
using Days = std::chrono::sys_days;

// A NULL column and an empty one read alike.
std::string text_of(const std::optional<std::string>& column) { return column.value_or(""); }

// Columns arrive as text. NULL, which SUM gives over no rows, and text that is no number both read
// as 0; group relies on this to notice that nothing matched.
std::int64_t number_of(const std::optional<std::string>& column) {
  std::int64_t number = 0;
  if (column) std::from_chars(column->data(), column->data() + column->size(), number);
  return number;
}

// Unlike number_of, this refuses trailing characters and reports failure, as it reads text that
// came from a client.
bool read_number(std::string_view text, int& number) {
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  return error == std::errc() && end == text.data() + text.size();
}

std::optional<Days> read_day(std::string_view text) {
  int year = 0, month = 0, day = 0;
  // The length is checked first, so the fixed positions below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (!read_number(text.substr(0, 4), year) || !read_number(text.substr(5, 2), month) || !read_number(text.substr(8, 2), day))
    return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                   std::chrono::day(static_cast<unsigned>(day))};
  // Without this check the conversion to days would carry a wrong day over: 31 April would become
  // 1 May.
  if (!date.ok()) return std::nullopt;
  return Days(date);
}

// Zero-padded to ten characters, the form the `day` columns are compared in, so that text order is
// date order.
std::string day_text(Days day) {
  std::chrono::year_month_day date(day);
  char text[16];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                static_cast<unsigned>(date.day()));
  return text;
}

// Takes a bare day or a full time ending in Z, with or without a fraction. Other offsets are
// refused.
std::optional<Seconds> read_time(std::string_view text) {
  auto day = read_day(text.substr(0, 10));
  if (!day) return std::nullopt;
  // A bare day stands for its first second.
  if (text.size() == 10) return Seconds(*day);
  int hours = 0, minutes = 0, seconds = 0;
  // 20 is the length of a time without a fraction, so the positions read below exist.
  if (text.size() < 20 || text[10] != 'T' || text[13] != ':' || text[16] != ':' || text.back() != 'Z') return std::nullopt;
  if (!read_number(text.substr(11, 2), hours) || !read_number(text.substr(14, 2), minutes) ||
      !read_number(text.substr(17, 2), seconds) || hours > 23 || minutes > 59 || seconds > 59)
    return std::nullopt;
  // A fraction of a second, as browsers write times: digits only.
  auto fraction = text.substr(19, text.size() - 20);
  // The fraction is what lies between the seconds and the final Z: in a text of 24 characters, the
  // four from position 19, such as ".123". A dot without digits is refused.
  if (!fraction.empty() && (fraction.size() < 2 || fraction[0] != '.' ||
                            !std::all_of(fraction.begin() + 1, fraction.end(), [](char c) { return c >= '0' && c <= '9'; })))
    return std::nullopt;
  // The fraction is checked but dropped: 12:00:00.900 reads as 12:00:00.
  return Seconds(*day) + std::chrono::hours(hours) + std::chrono::minutes(minutes) + std::chrono::seconds(seconds);
}

// Writes 20 characters, to the second, whichever form the time was read from. The SQL compares
// received_at with this text, so changing the form would change which reports a range holds.
std::string time_text(Seconds moment) {
  auto day = std::chrono::floor<std::chrono::days>(moment);
  std::chrono::hh_mm_ss clock(moment - day);
  char text[32];
  std::snprintf(text, sizeof text, "%sT%02d:%02d:%02dZ", day_text(day).c_str(), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return text;
}

// The UTC days a range [from, to) touches.
struct DaySpan {
  // Both days are included.
  Days first, last;
};
// Gives nothing for an unreadable end or an empty range, and the public reads then return an empty
// result. Past this check they use read_time on the filter's ends without testing it again.
std::optional<DaySpan> days_of(const DashboardFilter& filter) {
  auto from = read_time(filter.from);
  auto to = read_time(filter.to);
  if (!from || !to || *to <= *from) return std::nullopt;
  // `to` is exclusive, so the second before it decides the last day: midnight on the 11th gives
  // the 10th, one second later gives the 11th.
  return DaySpan{std::chrono::floor<std::chrono::days>(*from),
                 std::chrono::floor<std::chrono::days>(*to - std::chrono::seconds(1))};
}

// The range and version conditions every read of reports shares, and their values; the
// values only ever travel as parameters.
constexpr std::string_view report_filter =
    " received_at >= ? AND received_at < ? AND (? = '' OR installer_version = ?) AND (? = '' OR product_version = ?)";

// One value for each of the six question marks in report_filter. Each version is given twice, once
// for the test that it is empty, meaning no filter, and once for the comparison. Values of SQL
// placed before or after the filter go before or after these.
std::vector<SqlValue> filter_values(const std::string& from, const std::string& to, const DashboardFilter& filter) {
  return {from, to, filter.installer_version, filter.installer_version, filter.product_version, filter.product_version};
}

std::vector<SqlValue> filter_values(const DashboardFilter& filter) { return filter_values(filter.from, filter.to, filter); }

// The kept counts (failure_days, failure_traits, version_days) hold whole UTC days and no
// version pairs: they answer a read without a version filter, and the parts of its range that
// cover no whole day (at most one day at either end) are read from the reports themselves. A
// read then costs the days of its range and a day's reports at most, whatever the database holds.
bool counted(const DashboardFilter& filter) { return filter.installer_version.empty() && filter.product_version.empty(); }

// The days and the edges cover the range exactly once; an overlap would count reports twice.
struct RangePieces {
  std::optional<std::pair<Days, Days>> days;  // the whole days, first and last
  std::vector<std::pair<Seconds, Seconds>> edges;  // the rest, as [from, to)
};

RangePieces pieces_of(Seconds from, Seconds to) {
  RangePieces pieces;
  if (to <= from) return pieces;
  // The start is rounded up and the end down to midnight. From the 10th at 06:00 to the 13th at
  // 09:00, first is the 11th and end the 13th: the whole days are the 11th and 12th, and the edges
  // are the 10th from 06:00 and the 13th until 09:00.
  const Days first = std::chrono::ceil<std::chrono::days>(from);
  const Days end = std::chrono::floor<std::chrono::days>(to);
  // No whole day fits, so the range stays in one piece even when it crosses midnight, as from the
  // 10th at 06:00 to the 11th at 09:00.
  if (first >= end) {
    pieces.edges.emplace_back(from, to);
    return pieces;
  }
  pieces.days = {first, end - std::chrono::days(1)};
  // An end that falls on midnight leaves no edge on its side.
  if (from < Seconds(first)) pieces.edges.emplace_back(from, Seconds(first));
  if (Seconds(end) < to) pieces.edges.emplace_back(Seconds(end), to);
  return pieces;
}

// "day >= ? AND day <= ?" over the whole days, or a condition nothing meets.
std::string days_condition(const RangePieces& pieces, std::vector<SqlValue>& values) {
  // This condition has no question mark, so no value is added; the query around it keeps its
  // shape.
  if (!pieces.days) return "1 = 0";
  // Appended in the order of the question marks. The caller must place the returned text after all
  // SQL whose values are already in the list.
  values.insert(values.end(), {day_text(pieces.days->first), day_text(pieces.days->second)});
  return "day >= ? AND day <= ?";
}

// The reports' times outside the whole days, or a condition nothing meets.
std::string edges_condition(const RangePieces& pieces, std::vector<SqlValue>& values) {
  if (pieces.edges.empty()) return "1 = 0";
  std::string condition;
  for (const auto& [from, to] : pieces.edges) {
    // The outer parentheses hold the ORs together, because callers put this after an AND.
    condition += condition.empty() ? "(" : " OR ";
    condition += "(received_at >= ? AND received_at < ?)";
    values.insert(values.end(), {time_text(from), time_text(to)});
  }
  return condition + ")";
}

// Three gives "?, ?, ?". Zero gives an empty text, which is no use in an IN list, so with_details
// returns before it gets here without groups.
std::string placeholders(std::size_t count) {
  std::string text;
  for (std::size_t index = 0; index < count; ++index) text += index == 0 ? "?" : ", ?";
  return text;
}

// A limit of 0 means none was asked for and takes the list's own default; a larger one is cut to
// largest_page.
int page_size(int limit, int fallback) { return limit <= 0 ? fallback : std::min(limit, largest_page); }

void add_state(std::int64_t& download, std::int64_t& install, std::int64_t& success, std::int64_t& error,
               const std::string& state, std::int64_t hits) {
  // The states are compared exactly, capitals included; hits of another state are counted nowhere.
  if (state == "Downloading") download += hits;
  if (state == "Installing") install += hits;
  if (state == "success") success += hits;
  if (state == "error") error += hits;
}

}  // namespace

std::optional<std::string> read_utc_time(std::string_view text) {
  auto moment = read_time(text);
  if (!moment) return std::nullopt;
  return time_text(*moment);
}

// Packs the list's name and the sort keys of the last row shown into a JSON array. The name comes
// first so that read_cursor can refuse a cursor that belongs to another list.
std::string cursor_text(std::string_view list, const std::vector<std::string>& after) {
  nlohmann::json words = nlohmann::json::array({list});
  for (const auto& key : after) words.push_back(key);
  // A key that is not valid UTF-8 would otherwise make dump throw.
  auto json = words.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  auto text = util::encode_base64(std::span(reinterpret_cast<const unsigned char*>(json.data()), json.size()));
  // Base64url without padding: a word that needs no escaping in an address.
  std::erase(text, '=');
  // In a query string a plus sign would be read back as a space.
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

// Undoes cursor_text and gives the keys without the list's name, or nothing if the form, the name
// or the number of keys is wrong.
std::optional<std::vector<std::string>> read_cursor(std::string_view text, std::string_view list, std::size_t keys) {
  // The bound limits how much is decoded and parsed for one request.
  if (text.empty() || text.size() > 4096) return std::nullopt;
  // A copy to turn back into standard base64: first the two replaced characters, then the padding,
  // so that ten characters get two equals signs back.
  std::string standard(text);
  for (char& c : standard) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (c == '+' || c == '/' || c == '=') {
      // cursor_text leaves none of these in its result, so a text holding one did not come from
      // it.
      return std::nullopt;
    }
  }
  while (standard.size() % 4 != 0) standard += '=';
  auto json = util::decode_base64(standard);
  if (!json) return std::nullopt;
  // With exceptions off, text that is not JSON gives a discarded value, which is no array and
  // fails the next check.
  auto words = nlohmann::json::parse(*json, nullptr, false);
  if (!words.is_array() || words.size() != keys + 1) return std::nullopt;
  std::vector<std::string> after;
  for (const auto& word : words) {
    if (!word.is_string()) return std::nullopt;
    after.push_back(word.get<std::string>());
  }
  if (after.front() != list) return std::nullopt;
  after.erase(after.begin());
  return after;
}

// Gives one row per UTC day, oldest first, days without activity included. Pages go by days, so
// the cursor is the last day shown.
Result<FunnelPage> DashboardStore::funnel(const DashboardFilter& filter, const std::vector<std::string>& after, int limit) {
  FunnelPage page;
  auto span = days_of(filter);
  if (!span) return page;
  Days start = span->first;
  if (!after.empty()) {
    auto last_shown = read_day(after.front());
    if (!last_shown) return fail("cursor names no day");
    // Continues on the day after the last one shown; max keeps a cursor from reaching back before
    // the range.
    start = std::max(start, *last_shown + std::chrono::days(1));
  }
  if (start > span->last) return page;
  // Both ends are included, hence the -1: starting on the 1st with the default of 31 days, the
  // page ends on the 31st.
  const Days end = std::min(span->last, start + std::chrono::days(page_size(limit, 31) - 1));

  std::map<std::string, FunnelDayCounts> days;
  // Each day gets its zero row before any counts arrive, so quiet days still appear. The map's
  // text keys keep the days in date order.
  for (Days day = start; day <= end; day += std::chrono::days(1)) days[day_text(day)].day = day_text(day);
  // Hits are taken by whole days and without the version filter: a range starting at 06:00 still
  // counts all hits of its first day.
  auto hits = store_.read("SELECT day, state, SUM(hits) FROM tracking_hits WHERE day >= ? AND day <= ? GROUP BY day, state",
                          {day_text(start), day_text(end)});
  if (!hits) return std::unexpected(hits.error());
  for (const auto& row : *hits) {
    auto found = days.find(text_of(row[0]));
    if (found == days.end()) continue;
    auto& day = found->second;
    add_state(day.download, day.install, day.success, day.error, text_of(row[1]), number_of(row[2]));
  }
  // Clips the page's days to the range. On a first page starting at 06:00 the filter's time is the
  // later and stays; on a following page the midnight of its first day wins.
  const std::string from = std::max(filter.from, time_text(Seconds(start)));
  const std::string to = std::min(filter.to, time_text(Seconds(end + std::chrono::days(1))));
  auto reports = [&] {
    if (!counted(filter)) {
      return store_.read("SELECT substr(received_at, 1, 10), COUNT(*) FROM reports WHERE" + std::string(report_filter) +
                             " GROUP BY substr(received_at, 1, 10)",
                         filter_values(from, to, filter));
    }
    // Each report counts once under its installer version.
    const auto pieces = pieces_of(*read_time(from), *read_time(to));
    std::vector<SqlValue> values;
    // Both conditions are built in statements of their own because each one appends values. Inside
    // one chain of + the calls could run in either order, and the values would no longer match
    // their question marks.
    const auto whole_days = days_condition(pieces, values);
    const auto edges = edges_condition(pieces, values);
    // A kept row brings a day's total and an edge report brings 1, so the outer SUM adds both
    // kinds for a day.
    return store_.read(
        "SELECT counted_day, SUM(counted) FROM (SELECT day AS counted_day, reports AS counted FROM version_days "
        "WHERE kind = 'installer_version' AND " +
            whole_days + " UNION ALL SELECT substr(received_at, 1, 10), 1 FROM reports WHERE " + edges +
            ") AS pieces GROUP BY counted_day",
        values);
  }();
  if (!reports) return std::unexpected(reports.error());
  for (const auto& row : *reports) {
    auto found = days.find(text_of(row[0]));
    if (found != days.end()) found->second.reports = number_of(row[1]);
  }
  for (auto& [name, day] : days) page.days.push_back(std::move(day));
  // Set only while days of the range remain; an empty next_after means this was the last page.
  if (end < span->last) page.next_after = {day_text(end)};
  return page;
}

// Compares each version's failures in the two halves of the range, then sums tracking hits per
// installer. The limit applies to each of the three lists.
Result<VersionOverview> DashboardStore::versions(const DashboardFilter& filter, int limit) {
  VersionOverview overview;
  auto span = days_of(filter);
  if (!span) return overview;
  const int size = page_size(limit, 20);
  // The middle of the range parts its earlier half from its later one.
  auto from = *read_time(filter.from);
  // Whole seconds, rounded down. For 30 days from midnight the middle is a midnight too; for 31
  // days it is noon, and both halves then have an edge on that day.
  auto middle = time_text(from + (*read_time(filter.to) - from) / 2);
  // Column names cannot be bound as parameters, so they are put into the SQL as text; they come
  // from this table alone.
  const std::pair<std::string_view, std::vector<VersionFailures>*> columns[] = {
      {"installer_version", &overview.installer_versions}, {"product_version", &overview.product_versions}};
  const auto earlier_half = pieces_of(from, *read_time(middle));
  const auto later_half = pieces_of(*read_time(middle), *read_time(filter.to));
  for (const auto& [column, list] : columns) {
    std::vector<SqlValue> values;
    std::string sql;
    if (counted(filter)) {
      // The kept counts of both halves and the reports at their edges, the earlier half marked.
      const std::string kind(column);
      // The kind's question mark stands before those of the day condition, so its value has to go
      // in first. The same holds for the later half.
      values.emplace_back(kind);
      // Rows of the earlier half carry their count in both columns, rows of the later half carry 0
      // in the second. Three reports before the middle and five after it give sums of 8 and 3.
      sql =
          "SELECT counted_version, SUM(counted), SUM(earlier) FROM (SELECT value AS counted_version, reports AS counted, "
          "reports AS earlier FROM version_days WHERE kind = ? AND " +
          days_condition(earlier_half, values);
      values.emplace_back(kind);
      sql += " UNION ALL SELECT value, reports, 0 FROM version_days WHERE kind = ? AND " + days_condition(later_half, values);
      sql += " UNION ALL SELECT " + kind + ", 1, 1 FROM reports WHERE " + edges_condition(earlier_half, values);
      sql += " UNION ALL SELECT " + kind + ", 1, 0 FROM reports WHERE " + edges_condition(later_half, values);
      sql += ") AS pieces GROUP BY counted_version ORDER BY SUM(counted) DESC, counted_version LIMIT ?";
    } else {
      values = filter_values(filter);
      // The middle is bound in the select list, ahead of the filter's six values.
      values.insert(values.begin(), middle);
      sql = "SELECT " + std::string(column) + ", COUNT(*), SUM(CASE WHEN received_at < ? THEN 1 ELSE 0 END) FROM reports WHERE" +
            std::string(report_filter) + " GROUP BY " + std::string(column) + " ORDER BY COUNT(*) DESC, " + std::string(column) +
            " LIMIT ?";
    }
    values.emplace_back(std::int64_t{size});
    auto rows = store_.read(sql, values);
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      VersionFailures version{text_of(row[0]), number_of(row[1]), number_of(row[2]), 0};
      // Reports not in the earlier half are in the later one, so the query need not count them.
      version.later = version.reports - version.earlier;
      list->push_back(std::move(version));
    }
    // Moves the rising versions to the front and keeps the order by count within both parts. The
    // SQL limit has already been applied, so this reorders the versions with the most reports and
    // brings in no others.
    std::stable_partition(list->begin(), list->end(), [](const VersionFailures& version) { return version.rising(); });
  }
  // Each state has a tracking page of its own ("/track/download?brand=s", "/track/success?brand=s"):
  // the query the branding gave them names the installer, and lines the states up.
  const std::string first = day_text(span->first), last = day_text(span->last);
  auto rows = store_.read(
      "SELECT installer, state, SUM(hits) FROM tracking_hits WHERE day >= ? AND day <= ? GROUP BY installer, state "
      "ORDER BY installer, state LIMIT 10000",
      {first, last});
  if (!rows) return std::unexpected(rows.error());
  std::map<std::string, InstallerRates> installers;
  for (const auto& row : *rows) {
    const auto address = text_of(row[0]);
    const auto question = address.find('?');
    // "/track/download?brand=s" and "/track/success?brand=s" both give "brand=s" and so share one
    // row. Addresses without a query share the row with an empty name.
    const auto query = question == std::string::npos ? std::string() : address.substr(question + 1);
    auto& rates = installers[query];
    rates.installer = query;
    add_state(rates.download, rates.install, rates.success, rates.error, text_of(row[1]), number_of(row[2]));
  }
  for (auto& [name, rates] : installers) overview.installers.push_back(std::move(rates));
  // Installers with equal downloads keep the map's order by name.
  std::stable_sort(overview.installers.begin(), overview.installers.end(),
                   [](const InstallerRates& one, const InstallerRates& other) { return one.download > other.download; });
  // The cut has to wait until here: an installer's downloads are known only once its addresses
  // have been added together.
  if (overview.installers.size() > static_cast<std::size_t>(size)) overview.installers.resize(static_cast<std::size_t>(size));
  return overview;
}

// Lists failure signatures by number of reports, most first, and by signature where the counts are
// equal. The cursor holds these same two keys.
Result<GroupsPage> DashboardStore::groups(const DashboardFilter& filter, const std::vector<std::string>& after, int limit) {
  GroupsPage page;
  if (!days_of(filter)) return page;
  const int size = page_size(limit, 50);
  std::vector<SqlValue> values;
  std::string source;
  if (counted(filter)) {
    const auto pieces = pieces_of(*read_time(filter.from), *read_time(filter.to));
    // Both branches name the same four columns, so the grouping, paging and ordering below work on
    // either. An edge report counts as a group of one whose first and last time are its own.
    source = "(SELECT signature, reports AS counted, first_at, last_at FROM failure_days WHERE " + days_condition(pieces, values);
    source += " UNION ALL SELECT signature, 1, received_at, received_at FROM reports WHERE " + edges_condition(pieces, values) +
              ") AS pieces";
  } else {
    values = filter_values(filter);
    source = "(SELECT signature, 1 AS counted, received_at AS first_at, received_at AS last_at FROM reports WHERE" +
             std::string(report_filter) + ") AS pieces";
  }
  std::string having;
  if (!after.empty()) {
    int count = 0;
    if (after.size() != 2 || !read_number(after[0], count)) return fail("cursor names no group");
    // Continues behind the last group shown in the order below: after 12 and "b" come groups with
    // 12 reports and a signature above "b", then those with fewer. The count is bound twice, once
    // per comparison.
    having = " HAVING SUM(counted) < ? OR (SUM(counted) = ? AND signature > ?)";
    values.insert(values.end(), {std::int64_t{count}, std::int64_t{count}, after[1]});
  }
  // One row more than the page holds shows whether another page follows: with 50 to a page, a 51st
  // row sets the cursor and is not shown.
  values.emplace_back(std::int64_t{size + 1});
  auto rows = store_.read("SELECT signature, SUM(counted), MIN(first_at), MAX(last_at) FROM " + source + " GROUP BY signature" +
                              having + " ORDER BY SUM(counted) DESC, signature LIMIT ?",
                          values);
  if (!rows) return std::unexpected(rows.error());
  std::vector<GroupSummary> groups;
  for (const auto& row : *rows) {
    if (groups.size() == static_cast<std::size_t>(size)) {
      // The keys are those of the last group kept, not of the extra row, so the next page begins
      // with that row.
      page.next_after = {std::to_string(groups.back().count), groups.back().signature};
      break;
    }
    // The five empty fields are the trend and the four lists, which with_details fills.
    groups.push_back({text_of(row[0]), number_of(row[1]), text_of(row[2]), text_of(row[3]), {}, {}, {}, {}, {}});
  }
  auto detailed = with_details(std::move(groups), filter);
  if (!detailed) return std::unexpected(detailed.error());
  page.groups = std::move(*detailed);
  return page;
}

// Fills in the trend and the four lists of values and returns the groups in the order given. The
// filter's range must already have passed days_of, whose result is used below without a check.
Result<std::vector<GroupSummary>> DashboardStore::with_details(std::vector<GroupSummary> groups, const DashboardFilter& filter) {
  if (groups.empty()) return groups;
  std::map<std::string, GroupSummary*> by_signature;
  std::vector<SqlValue> signatures;
  for (auto& group : groups) {
    // These pointers lead into `groups`, so the vector must not grow or move until the trend has
    // been filled in.
    by_signature[group.signature] = &group;
    signatures.emplace_back(group.signature);
    // Days without reports have no row in the result and keep this zero.
    group.trend.assign(trend_days, 0);
  }
  // Ends in AND, so a condition must follow. Its values are the signatures, once for each time the
  // text is used.
  const std::string in_groups = "signature IN (" + placeholders(groups.size()) + ") AND";
  auto with_signatures = [&](std::vector<SqlValue> values) {
    values.insert(values.begin(), signatures.begin(), signatures.end());
    return values;
  };

  // The trend: the 30 UTC days up to the range's end, whatever its start.
  const Days last = days_of(filter)->last;
  // Both days count, so the trend has trend_days entries: index 0 is the oldest day and the final
  // index the range's last day.
  const Days first = last - std::chrono::days(trend_days - 1);
  auto trend = [&] {
    if (!counted(filter)) {
      return store_.read("SELECT signature, substr(received_at, 1, 10), COUNT(*) FROM reports WHERE " + in_groups +
                             std::string(report_filter) + " GROUP BY signature, substr(received_at, 1, 10)",
                         with_signatures(filter_values(time_text(Seconds(first)), filter.to, filter)));
    }
    const auto pieces = pieces_of(Seconds(first), *read_time(filter.to));
    // Filled in the order of the SQL: signatures, days, signatures again, edges.
    std::vector<SqlValue> values = signatures;
    auto sql =
        "SELECT signature, counted_day, SUM(counted) FROM (SELECT signature, day AS counted_day, reports AS counted FROM "
        "failure_days WHERE " +
        in_groups + " " + days_condition(pieces, values);
    values.insert(values.end(), signatures.begin(), signatures.end());
    sql += " UNION ALL SELECT signature, substr(received_at, 1, 10), 1 FROM reports WHERE " + in_groups + " " +
           edges_condition(pieces, values) + ") AS pieces GROUP BY signature, counted_day";
    return store_.read(sql, values);
  }();
  if (!trend) return std::unexpected(trend.error());
  for (const auto& row : *trend) {
    auto day = read_day(text_of(row[1]));
    auto group = by_signature.find(text_of(row[0]));
    // Also keeps the index below inside the trend.
    if (!day || group == by_signature.end() || *day < first || *day > last) continue;
    group->second->trend[static_cast<std::size_t>((*day - first).count())] = number_of(row[2]);
  }

  // The versions, systems and architectures met: one pass over the groups' reports for all
  // four, each value kept once per group, in byte order.
  constexpr std::vector<std::string> GroupSummary::*lists[] = {&GroupSummary::installer_versions, &GroupSummary::product_versions,
                                                               &GroupSummary::systems, &GroupSummary::architectures};
  // One index runs through `lists`, `kinds` and the columns selected after the signature below, so
  // all three must keep the same order.
  constexpr std::string_view kinds[] = {"installer_version", "product_version", "system", "architecture"};
  // The sets drop repeated values and keep them sorted, wherever they were read from.
  std::map<std::string, std::array<std::set<std::string>, std::size(lists)>> met;
  auto combinations = [&] {
    if (!counted(filter)) {
      return store_.read("SELECT signature, installer_version, product_version, system, architecture FROM reports WHERE " +
                             in_groups + std::string(report_filter) +
                             " GROUP BY signature, installer_version, product_version, system, architecture",
                         with_signatures(filter_values(filter)));
    }
    const auto pieces = pieces_of(*read_time(filter.from), *read_time(filter.to));
    std::vector<SqlValue> values = signatures;
    auto kept =
        store_.read("SELECT signature, kind, value FROM failure_values WHERE " + in_groups +
                        " EXISTS (SELECT 1 FROM failure_traits WHERE failure_traits.signature = failure_values.signature "
                        "AND failure_traits.kind = failure_values.kind AND failure_traits.value = failure_values.value AND " +
                        days_condition(pieces, values) + ")",
                    values);
    // Passes a failed read on to the check of `combinations` below.
    if (!kept) return kept;
    for (const auto& row : *kept) {
      const auto kind = std::find(std::begin(kinds), std::end(kinds), text_of(row[1]));
      if (kind != std::end(kinds) && !text_of(row[2]).empty())
        met[text_of(row[0])][static_cast<std::size_t>(kind - std::begin(kinds))].insert(text_of(row[2]));
    }
    // Started afresh, because the second query binds the signatures and the edges but not the
    // days.
    values = signatures;
    return store_.read("SELECT signature, installer_version, product_version, system, architecture FROM reports WHERE " +
                           in_groups + " " + edges_condition(pieces, values) +
                           " GROUP BY signature, installer_version, product_version, system, architecture",
                       values);
  }();
  if (!combinations) return std::unexpected(combinations.error());
  for (const auto& row : *combinations) {
    auto& values = met[text_of(row[0])];
    for (std::size_t index = 0; index < std::size(lists); ++index) {
      // Column 0 is the signature, hence the +1. Empty values are left out, here as for the kept
      // ones.
      if (!text_of(row[index + 1]).empty()) values[index].insert(text_of(row[index + 1]));
    }
  }
  for (auto& group : groups) {
    auto found = met.find(group.signature);
    if (found == met.end()) continue;
    for (std::size_t index = 0; index < std::size(lists); ++index) {
      group.*lists[index] = {found->second[index].begin(), found->second[index].end()};
    }
  }
  return groups;
}

// Gives the summary of one signature and a page of its reports, newest first. An empty optional
// means that no report matches the range and versions.
Result<std::optional<GroupPage>> DashboardStore::group(const std::string& signature, const DashboardFilter& filter,
                                                       const std::vector<std::string>& after, int limit) {
  if (!days_of(filter)) return std::optional<GroupPage>();
  auto values = filter_values(filter);
  // The signature's question mark comes before the filter. The same list of values serves the
  // filtered summary and the reports further down.
  values.insert(values.begin(), signature);
  auto summary = [&] {
    if (!counted(filter)) {
      return store_.read(
          "SELECT COUNT(*), MIN(received_at), MAX(received_at) FROM reports WHERE signature = ? AND" + std::string(report_filter),
          values);
    }
    const auto pieces = pieces_of(*read_time(filter.from), *read_time(filter.to));
    std::vector<SqlValue> kept{signature};
    auto sql =
        "SELECT SUM(counted), MIN(first_at), MAX(last_at) FROM (SELECT reports AS counted, first_at, last_at FROM "
        "failure_days WHERE signature = ? AND " +
        days_condition(pieces, kept);
    // The signature is bound again for the second half of the UNION, after the days and before the
    // edges.
    kept.emplace_back(signature);
    sql += " UNION ALL SELECT 1, received_at, received_at FROM reports WHERE signature = ? AND " + edges_condition(pieces, kept) +
           ") AS pieces";
    return store_.read(sql, kept);
  }();
  if (!summary) return std::unexpected(summary.error());
  // An aggregate without GROUP BY gives a row even when nothing matched; its count is then 0 or
  // NULL, and number_of reads both as 0.
  if (summary->empty() || number_of(summary->front()[0]) == 0) return std::optional<GroupPage>();
  GroupPage page;
  auto detailed = with_details({{signature,
                                 number_of(summary->front()[0]),
                                 text_of(summary->front()[1]),
                                 text_of(summary->front()[2]),
                                 {},
                                 {},
                                 {},
                                 {},
                                 {}}},
                               filter);
  if (!detailed) return std::unexpected(detailed.error());
  page.group = std::move(detailed->front());

  const int size = page_size(limit, 50);
  std::string before;
  if (!after.empty()) {
    if (after.size() != 2) return fail("cursor names no report");
    // Reports received in the same second are told apart by GUID, in the same descending order as
    // the query's. The time is bound twice, once per comparison.
    before = " AND (received_at < ? OR (received_at = ? AND guid < ?))";
    values.insert(values.end(), {after[0], after[0], after[1]});
  }
  // One more than the page holds, as in groups, to learn whether another page follows.
  values.emplace_back(std::int64_t{size + 1});
  auto rows = store_.read(
      "SELECT guid, received_at, installer_version, product_version, system, architecture, stage FROM reports WHERE signature = ? "
      "AND" +
          std::string(report_filter) + before + " ORDER BY received_at DESC, guid DESC LIMIT ?",
      values);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (page.reports.size() == static_cast<std::size_t>(size)) {
      page.next_after = {page.reports.back().received_at, page.reports.back().guid};
      break;
    }
    page.reports.push_back(
        {text_of(row[0]), text_of(row[1]), text_of(row[2]), text_of(row[3]), text_of(row[4]), text_of(row[5]), text_of(row[6])});
  }
  return page;
}

// Finds one report and inflates its log. An unknown GUID gives an empty optional, a failed lookup
// an error.
Result<std::optional<ReportWithLog>> DashboardStore::report(const std::string& guid) {
  auto found = store_.find_report(guid);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<ReportWithLog>();
  ReportWithLog answer{std::move(**found), {}, {}};
  auto log = inflate_log(answer.report.log_gzip);
  if (log) {
    answer.log = std::move(*log);
  } else {
    // A log that cannot be inflated does not fail the read: the rest of the report is returned
    // with the reason beside it.
    answer.log_problem = log.error().text();
  }
  // The text has been taken out or has failed by now, so the compressed bytes are not carried
  // along.
  answer.report.log_gzip.clear();
  return answer;
}

}  // namespace loftwise::reports

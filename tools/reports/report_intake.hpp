#pragma once
// What the public side accepts, read before anything is stored: the problem report's form
// (the fields the installer sends, a GUID, a gzip log) and a tracking page's address. Every
// refusal is one line of text, answered with 400.
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reports/log_inflate.hpp"
#include "reports/report_store.hpp"
#include "util/error.hpp"

namespace loftwise::reports {

// One part of a multipart/form-data body: its content and, for a file part, its file name.
struct FormField {
  std::string content;
  std::optional<std::string> file_name;
};
using FormFields = std::multimap<std::string, FormField>;

// The longest text field kept; the installer's are identifiers, versions and a name.
inline constexpr std::size_t longest_form_text = 1024;

// 36 characters, 8-4-4-4-12 hexadecimal digits with hyphens.
bool is_guid(std::string_view text);

// The report to store: the fields, the GUID in lower case, the log as received and what was
// read from it. Refuses a missing, repeated or overlong field, a bad GUID and a log that is
// not gzip or inflates past the limits. A log that inflates but holds no failure line is kept,
// with the signature "unreadable log".
Result<StoredReport> read_report_form(const FormFields& fields, const std::string& received_at, const InflateLimits& limits = {});

struct TrackingHit {
  std::string state;
  // The tracking page and the values the branding put in its query, without "state" and
  // "nocache": "download/sonvera?brand=sonvera".
  std::string installer;
};

// A request target under "/track/": "/track/PAGE?QUERY&state=S&nocache=N", where the page
// may have appended "?state=" after a query of its own.
Result<TrackingHit> read_tracking_target(std::string_view target);

}  // namespace loftwise::reports

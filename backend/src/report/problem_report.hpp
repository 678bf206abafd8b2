#pragma once
// The problem report: when an installation fails, the installer log goes, gzip-compressed,
// to an address that the vendor's report endpoint hands out. The endpoint is asked in the
// background at the start of every installation; the upload happens only after a failure.
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::report {

// The report goes through net/'s client set up as a plain client: libcurl's own proxy
// detection, no User-Agent of ours. It does keep connect and read time-outs, so that a
// report server that accepts a connection and never answers cannot hold a failed
// installation forever.
inline constexpr std::chrono::milliseconds default_report_timeout = std::chrono::seconds(30);

struct ExchangeTimeouts {
  std::chrono::milliseconds connect = default_report_timeout;
  // Longest wait without a single byte moving either way; there is no overall limit.
  std::chrono::milliseconds read = default_report_timeout;
};

inline constexpr std::string_view report_endpoint_path = "/bugreport/BugReport.php";
// The report endpoint's answer is read into memory up to this size; a longer one is no answer.
inline constexpr std::size_t largest_report_config_bytes = 64 * 1024;
// Of the upload's answer, whose status alone matters, no more than this is read.
inline constexpr std::size_t largest_report_answer_bytes = 64 * 1024;

// The report endpoint's JSON answer.
struct BugReportConfig {
  std::uint32_t version = 0;
  std::string server_url;
};

// Where and how patiently to talk to the report endpoint; the defaults are the build's.
struct ReportExchangeSettings {
  std::string report_server;  // origin of the report endpoint; empty means the build setting
  ExchangeTimeouts timeouts;
};

// Reads the answer strictly: a JSON object; "version" an unsigned 32-bit integer;
// "server_url" a string; other keys ignored; any key given twice in one object rejected.
Result<BugReportConfig> parse_bug_report_config(std::string_view body);

// Asks the report endpoint where problem reports go. The address, or an error when the
// endpoint cannot be reached, answers with a status outside 2xx, or answers with anything
// but version 2 and a non-empty address. Once `stop` is requested the request ends within
// about a second, with the client's "transfer cancelled" error.
Result<std::string> get_bug_report_config(std::string_view app_id, std::string_view installer_version,
                                          const ReportExchangeSettings& settings = {}, std::stop_token stop = {});

// Uploads a problem report with the installer's log to report_url. Ends successfully once a
// response arrived, whatever its status (a rejection is logged, never retried); fails
// without a log line when there is no log to send or the exchange itself fails.
Result<> report_error_to_server(const std::string& report_url, std::string_view app_id, std::string_view name,
                                std::string_view installer_version, const ReportExchangeSettings& settings = {});

// A random version-4 UUID in its 36-character lower-case form.
Result<std::string> random_uuid();

// application/x-www-form-urlencoded text of one value (space as '+').
std::string form_encode(std::string_view value);

}  // namespace loftwise::report

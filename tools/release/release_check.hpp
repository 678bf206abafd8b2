#pragma once
// Looks at a published release as the installer will see it: through the installer's own
// HTTP client (same proxies, CA settings, redirect rules) and feed reader, with the feed's
// own rules applied. One row per published piece, each with a verdict that says why it fails.
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "net/http_client.hpp"
#include "util/error.hpp"

namespace loftwise::release {

struct CheckRequest {
  std::string feed_url;
  std::optional<std::string> public_key;          // one or two keys, as the build setting holds them
  std::optional<std::filesystem::path> branding;  // the brand's folder: appId, the configuration server's copy, <name>.app
  std::optional<std::string> app_id;              // the appId the installer is built with
  std::string config_server;                      // origin of the configuration server
  bool full = false;                              // download every file and compare its digest
  std::time_t now = 0;
  // With `full`, on a Mac: the product archive unpacked and its bundle shown to the system's
  // own checks, `codesign --verify --deep --strict` and `spctl --assess --type execute`, as
  // a user's Mac will judge it. The programs are settable for tests.
  bool system_bundle_checks = false;
  std::filesystem::path codesign_program = "/usr/bin/codesign";
  std::filesystem::path spctl_program = "/usr/sbin/spctl";
};

// Whether this system has codesign and spctl to ask (a Mac).
bool system_checks_bundles();

struct CheckRow {
  std::string address;
  std::string size;    // as found, "-" when not looked at
  std::string ranges;  // "yes", "no", "-"
  std::string digest;  // "same", "differs", "-"
  bool passed = false;
  std::string verdict;  // "ok", or why not
};

struct CheckReport {
  std::vector<CheckRow> rows;
  bool passed() const;
};

// Fails only when the request itself cannot be used (an unreadable branding or key); a
// release that is broken is a report with failing rows.
Result<CheckReport> check_release(const net::HttpClient& client, const CheckRequest& request);

// The report as a table, one line per row, for a terminal.
std::string format_report(const CheckReport& report);

}  // namespace loftwise::release

#pragma once
// The vendor dashboard on the admin listener: its JSON API under /api/v1/ and its page, built
// into the program. Every text it shows came from installers (logs, names, signatures): the
// page renders them as text, and every admin answer carries a Content-Security-Policy that
// allows no inline script and no other origin, so a log holding markup can run nothing.
#include <httplib.h>

#include <string_view>
#include <vector>

#include "reports/report_store.hpp"

namespace loftwise::reports {

// One file of the built page: its address ("/index.html", "/assets/index-1a2b.js") and bytes.
struct DashboardFile {
  std::string_view path;
  const char* begin;
  const char* end;
};

// The page built into `loftwise-reports` (a source generated from the page's dist/ folder,
// linked into the program only).
const std::vector<DashboardFile>& dashboard_files();

inline constexpr std::string_view dashboard_content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// Adds the dashboard's API, the page's files and the headers of every admin answer to the admin
// listener's server.
void route_dashboard(httplib::Server& server, ReportStore& store, const std::vector<DashboardFile>& files);

}  // namespace loftwise::reports

#pragma once
// `loftwise-reports serve`: the public listener, which takes the installer's three exchanges
// (the report address, the problem report, the tracking pages), and the admin listener, which
// answers the vendor's own read requests and never shares the public one's address.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "reports/log_inflate.hpp"
#include "reports/report_store.hpp"
#include "util/error.hpp"

namespace loftwise::reports {

struct DashboardFile;

struct ListenAddress {
  std::string host;
  int port = 0;  // 0: any free port
};

// "127.0.0.1:8080", "[::1]:8080", "0.0.0.0:80".
Result<ListenAddress> parse_listen_address(std::string_view text);

struct ServeOptions {
  ListenAddress public_listen{"0.0.0.0", 8080};
  ListenAddress admin_listen{"127.0.0.1", 8081};
  std::string public_url;  // what the report address answer names, without a trailing "/"
  std::size_t largest_body = std::size_t{8} << 20;
  InflateLimits inflate;
  // A request's head must have arrived this long after its connection was accepted, and its
  // body this long after its head; a slow client is cut off then, however it trickles.
  std::chrono::milliseconds header_timeout{10000};
  std::chrono::milliseconds body_timeout{60000};
  // Requests per minute from one client address (0: no limit). Counted in this process's
  // memory: each instance counts on its own, and a restart forgets.
  int rate_limit_per_minute = 120;
  int workers = 16;        // connections served at once; more wait, up to `waiting_connections`
  std::size_t waiting_connections = 4096;
  int retention_days = 90;  // 0: keep everything
  // The dashboard page the admin listener serves at "/" (dashboard_api.hpp); none when null.
  const std::vector<DashboardFile>* dashboard_files = nullptr;
};

class ReportService {
 public:
  ReportService(ReportStore& store, ServeOptions options);
  ~ReportService();
  ReportService(const ReportService&) = delete;
  ReportService& operator=(const ReportService&) = delete;

  // Binds both listeners and starts serving; the ports are known when it returns.
  Result<> start();
  int public_port() const;
  int admin_port() const;
  // Stops accepting, lets the requests in progress end, and returns once every thread ended.
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The UTC time text stored with reports, "2026-12-18T05:56:15Z", for a moment.
std::string utc_time_text(std::chrono::system_clock::time_point moment);

}  // namespace loftwise::reports

#pragma once
// The demo server: what the installer talks to when it installs the demo product on this
// machine. It publishes a release folder (with byte ranges, as the segmented download needs),
// stands in for the report endpoint and the report server, and answers the tracking pages.
// Every request is logged, so a person watching `make demo` sees what the installer asked.
//
// cpp-httplib comes in two halves on Debian: the header declares, libcpp-httplib defines, and
// the header's classes change shape with the library's feature macros. Linking the library
// through its pkg-config entry brings those macros; without them this program is built
// without a server (see main.cpp) instead of with a silently mismatched one.
#if defined(CPPHTTPLIB_OPENSSL_SUPPORT) && defined(CPPHTTPLIB_ZLIB_SUPPORT)
#define LOFTWISE_DEMO_SERVER_HAS_HTTPLIB 1
#endif

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace loftwise::demo {

struct ServerOptions {
  std::filesystem::path root;  // the published folder; reports go to its sibling "reports"
  std::string host = "127.0.0.1";
  int port = 8765;  // 0 picks a free port, which the "listening on" line then names
  std::optional<std::filesystem::path> log_file;  // request log, appended to
};

class DemoServer {
 public:
  DemoServer();
  ~DemoServer();
  DemoServer(const DemoServer&) = delete;
  DemoServer& operator=(const DemoServer&) = delete;

  // Checks the root, opens the log and binds the port; nothing is served until run().
  Result<> bind(const ServerOptions& options);
  // "http://host:port" once bound.
  std::string origin() const;
  // Serves until stop(); blocks the calling thread.
  Result<> run();
  // Safe from any thread; run() returns once the requests in progress are answered.
  void stop();
  // Writes one line to standard output and the log file, under the log's lock.
  void log_line(const std::string& text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace loftwise::demo

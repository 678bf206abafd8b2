// loftwise-demo-server: publishes the demo release on loopback for `make demo` and the
// whole-program tests. See demo_server.hpp for what it answers.
#include <cstdio>

#include "demo_server.hpp"

#ifdef LOFTWISE_DEMO_SERVER_HAS_HTTPLIB

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and the POSIX signal calls live here

#include <atomic>
#include <charconv>
#include <chrono>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

constexpr const char* usage_text = R"(usage: loftwise-demo-server --root FOLDER [--host 127.0.0.1] [--port 8765] [--log FILE]

Serves FOLDER over HTTP with byte ranges, answers the report endpoint
(/bugreport/BugReport.php, uploads to /bugreport/upload, stored under FOLDER/../reports/N/)
and the tracking pages (/track/...), and logs every request to standard output and FILE.
--port 0 picks a free port. Prints "listening on http://HOST:PORT" once it accepts
connections; SIGINT or SIGTERM stops it.
)";

struct ParsedArguments {
  loftwise::demo::ServerOptions options;
  bool help = false;
};

loftwise::Result<ParsedArguments> parse_arguments(std::span<const std::string> arguments) {
  ParsedArguments parsed;
  bool has_root = false;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    const std::string_view name = arguments[index];
    if (name == "--help" || name == "-h") {
      parsed.help = true;
      return parsed;
    }
    if (name != "--root" && name != "--host" && name != "--port" && name != "--log") {
      return loftwise::fail(fmt::format("unknown argument {}", name));
    }
    if (index + 1 == arguments.size()) return loftwise::fail(fmt::format("{} needs a value", name));
    const std::string& value = arguments[++index];
    if (name == "--root") {
      parsed.options.root = value;
      has_root = true;
    } else if (name == "--host") {
      parsed.options.host = value;
    } else if (name == "--log") {
      parsed.options.log_file = value;
    } else {
      int port = -1;
      const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
      if (error != std::errc() || end != value.data() + value.size() || port < 0 || port > 65535) {
        return loftwise::fail(fmt::format("--port takes a number from 0 to 65535, not {}", value));
      }
      parsed.options.port = port;
    }
  }
  if (!has_root) return loftwise::fail("--root is required");
  return parsed;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  const auto parsed = parse_arguments(arguments);
  if (!parsed) {
    std::fprintf(stderr, "loftwise-demo-server: %s\n\n%s", parsed.error().text().c_str(), usage_text);
    return 2;
  }
  if (parsed->help) {
    std::fputs(usage_text, stdout);
    return 0;
  }

  // The stop signals are taken by one thread with sigtimedwait rather than by a handler, so
  // stopping may use the server's ordinary (not signal-safe) calls. They are blocked before
  // any other thread exists, so every server thread inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  loftwise::demo::DemoServer server;
  if (auto bound = server.bind(parsed->options); !bound) {
    std::fprintf(stderr, "loftwise-demo-server: %s\n", bound.error().text().c_str());
    return 1;
  }

  std::atomic<bool> finished = false;
  std::jthread signal_watcher([&](const std::stop_token& stop) {
    const timespec poll_interval{0, 200'000'000};
    while (!stop.stop_requested()) {
      const int signal_number = sigtimedwait(&stop_signals, nullptr, &poll_interval);
      if (signal_number <= 0) continue;
      server.log_line(fmt::format("stopping on {}", signal_number == SIGINT ? "SIGINT" : "SIGTERM"));
      // A signal that lands before the accept loop has started would find nothing to stop,
      // so ask again until run() has returned.
      while (!finished) {
        server.stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      return;
    }
  });

  std::fputs(fmt::format("listening on {}\n", server.origin()).c_str(), stdout);
  std::fflush(stdout);
  const auto ran = server.run();
  finished = true;
  signal_watcher.request_stop();
  signal_watcher.join();
  if (!ran) {
    std::fprintf(stderr, "loftwise-demo-server: %s\n", ran.error().text().c_str());
    return 1;
  }
  server.log_line("stopped");
  return 0;
}

#else

int main() {
  std::fputs(
      "loftwise-demo-server was built without cpp-httplib: link it with the pkg-config module "
      "cpp-httplib (its library and its feature macros)\n",
      stderr);
  return 1;
}

#endif

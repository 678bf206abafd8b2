#pragma once
// One logging facility for the whole process. Every line has the form
//   [2024-05-06][13:45:10][loftwise][INFO] message
// in UTC, and goes to standard output and to the log file alike. The log target is the
// module: loftwise, loftwise::parser, loftwise::download, loftwise::util, loftwise::report.
#include <spdlog/logger.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::util::logging {

spdlog::logger& root();      // loftwise
spdlog::logger& parser();    // loftwise::parser
spdlog::logger& download();  // loftwise::download
spdlog::logger& util();      // loftwise::util
spdlog::logger& report();    // loftwise::report

// True when one argument, the program path included, is exactly "--debug".
bool debug_requested(std::span<const std::string> arguments);

// Info, or Debug when asked for; applies to every target.
void set_debug(bool debug);

// A log file above this size is deleted at start-up, so the run begins a new file.
inline constexpr std::uintmax_t largest_kept_log_file = 40000;

// Starts both outputs: standard output and the log file, which is appended to (after the
// size rule above). The file's folder is created with its parents. The file is opened
// without following a link, and must be a regular file of this user: a link or anything
// else planted at its path fails the start, so that the log (uploaded with problem reports)
// is never written into, nor read from, a file of someone else's choosing.
Result<> start(const std::filesystem::path& log_file, bool debug);

// Stops writing to standard output and the log file (used by tests and the CLI's --json).
void stop_console();

// Records every line written while it lives, formatted as the outputs write them (no line
// break). Tests use it to check log lines.
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;
  // The messages alone (after "] "), for tests that do not care about time stamps.
  std::vector<std::string> messages() const;
  bool contains(std::string_view text) const;  // some message contains the text
  // Waits until some message contains the text; false when the time runs out first.
  bool wait_for(std::string_view text, std::chrono::milliseconds timeout) const;
  std::size_t count(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace loftwise::util::logging

// Every layer logs, so code anywhere in loftwise:: names this as logging::.
namespace loftwise {
namespace logging = util::logging;
}  // namespace loftwise

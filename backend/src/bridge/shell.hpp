#pragma once
// What the core may ask of the window shell. shell::NativeShell implements it for the real
// program; the tests' TestShell records what it was asked, for tests without a display.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::bridge {

inline constexpr std::string_view main_window = "main";
inline constexpr std::string_view tracer_window = "TRACER_WINDOW";

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event with its JSON payload to every window. May be called from any
  // thread; events reach each page in the order they were sent.
  virtual Result<> emit(std::string_view event, std::string payload_json) = 0;

  // Runs a script in the page of the window with this label. Any thread.
  virtual Result<> run_script(std::string_view window, std::string script) = 0;

  // Closes the window with this label at once, without asking its page. Any thread.
  virtual Result<> close_window(std::string_view window) = 0;

  // Ends the shell's event loop; the program then ends with this exit code once the tasks
  // it owns have ended. Any thread; the first call's code counts.
  virtual void exit(int code) = 0;
};

}  // namespace loftwise::bridge

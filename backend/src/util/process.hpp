#pragma once
// Runs another program directly, without a shell in between: the arguments reach it exactly
// as given, whatever characters they hold. Used for the archiver, the administrator runner
// and the opener of the installed application.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace loftwise::util {

struct ProcessOutcome {
  std::optional<int> exit_code;    // absent when the program was ended by a signal
  std::optional<int> signal;       // the signal that ended it, if one did
  std::string standard_output;
  std::string standard_error;
};

struct ProcessOptions {
  // Standard output is read either way (a full pipe would stall the program); this only
  // says whether it is kept. The archiver prints a line per file on large archives.
  bool keep_standard_output = true;
  // Whether standard output and error are read at all. Without them (to /dev/null) only the
  // program itself is waited for: an opener that starts an application in the background
  // would otherwise be waited for until that application closes the inherited pipes.
  bool capture_output = true;
  // Once requested, the program is killed (SIGKILL: the archiver has nothing to tidy that a
  // later run does not redo) and the outcome has no exit code; it ends at once.
  std::stop_token stop = {};
};

// Starts `program` (looked up on PATH when it holds no slash) with `arguments` as its
// argv[1..], standard input from /dev/null, no other descriptor of ours and the user's
// environment (environment_for_programs, util/own_environment.hpp), and waits for it to
// end. Fails only when the program cannot be started or waited for, with the system's
// error text.
Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                   const ProcessOptions& options = {});

// "Some(N)" for an exit code, "None" for a program ended without one.
std::string describe_exit_code(const std::optional<int>& exit_code);

}  // namespace loftwise::util

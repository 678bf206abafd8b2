/*
 * Runs one command through the platform's administrator invocation, with a process-wide setting
 * that can swap the program started while keeping its arguments.
 */
#include "install/administrator_command.hpp"

#include <mutex>

#include "platform/platform.hpp"
#include "net/charset.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"

namespace loftwise::util {

namespace {

// Guards runner_choice, which is read and replaced only under this lock.
std::mutex runner_choice_mutex;
std::optional<std::filesystem::path> runner_choice;

// Returns a copy, so the lock is released before the process starts and is not held while the user
// answers the dialog.
std::string runner_program(const std::string& system_runner) {
  std::lock_guard lock(runner_choice_mutex);
  return runner_choice ? runner_choice->string() : system_runner;
}

}  // namespace

void use_administrator_runner(std::optional<std::filesystem::path> runner) {
  std::lock_guard lock(runner_choice_mutex);
  runner_choice = std::move(runner);
}

Result<std::string> execute_command_with_gui_sudo(const std::string& command, const std::vector<std::string>& arguments) {
  auto invocation = platform::administrator_invocation(command, arguments);
  logging::util().info("sudo command : {}", invocation.display_text);

  auto outcome = run_process(runner_program(invocation.program), invocation.arguments);
  if (!outcome) return fail(ErrorKind::administrator, "Failed to execute command: " + outcome.error().text());
  if (outcome->exit_code == 0) return net::decode_as(outcome->standard_output, net::Charset::utf8);
  // A command that ran but exited non-zero ends here, with the same error kind as one that never
  // started.
  return fail(ErrorKind::administrator, net::decode_as(outcome->standard_error, net::Charset::utf8));
}

}  // namespace loftwise::util

/*
 * Runs one command through the platform's administrator invocation and turns its outcome into
 * decoded output or an error.
 */
#include "install/admin_command.hpp"

#include "platform/platform.hpp"
#include "net/charset.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"

namespace loftwise::util {

Result<std::string> execute_command_with_gui_sudo(const std::string& command, std::vector<std::string> arguments) {
  auto invocation = platform::administrator_invocation(command, arguments);
  logging::util().info("sudo command : {}", invocation.display_text);

  auto outcome = run_process(invocation.program, invocation.arguments);
  if (!outcome) return fail("Failed to execute command: " + outcome.error().text());
  // Only exit code 0 succeeds; otherwise standard error becomes the error text and standard output
  // is dropped.
  if (outcome->exit_code == 0) return decode_as(outcome->standard_output, Charset::utf8);
  return fail(decode_as(outcome->standard_error, Charset::utf8));
}

}  // namespace loftwise::util

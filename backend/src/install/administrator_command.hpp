#pragma once
// Running one command with administrator rights, the system asking the user for them in
// its own dialog. Used when the previous application bundle cannot be removed otherwise.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace loftwise::util {

// Runs `command` with `arguments` as administrator and waits until the user has answered
// the dialog and the command has ended. Every argument reaches the command as exactly one
// argument, whatever it holds. Gives the command's standard output (invalid UTF-8 replaced),
// or fails with the runner's standard error, or with "Failed to execute command: " and the
// reason when the runner cannot be started.
Result<std::string> execute_command_with_gui_sudo(const std::string& command, const std::vector<std::string>& arguments);

// For tests only: starts `runner` in place of the system's administrator runner, with the
// same arguments (and the same log line); std::nullopt goes back to the system's. There is
// deliberately no environment variable for this: whoever sets one would choose what runs as
// root.
void use_administrator_runner(std::optional<std::filesystem::path> runner);

}  // namespace loftwise::util

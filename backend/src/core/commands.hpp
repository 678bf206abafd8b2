#pragma once
// The page's commands: a name, a JSON object of string arguments, and one JSON value or an
// error text back. Synchronous commands run on the thread that received the call (the
// window shell's main loop); asynchronous ones run as a task of their own and answer when
// they end.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_call.hpp"
#include "bridge/shell.hpp"
#include "util/error.hpp"

namespace loftwise {

// The string arguments of the named command, in the order the command reads them, or the
// rejection that dispatch_command answers for this call (unknown command, missing key, a
// value that is not a string). Runs nothing.
Result<std::vector<std::string>> decode_command_arguments(std::string_view command_name,
                                                          const nlohmann::json& arguments);

// Runs one call. The reply is called exactly once: before this returns for synchronous
// commands and rejected calls, from the command's task for asynchronous ones.
void dispatch_command(shell::Shell& shell, const CommandCall& call, CommandReply reply);

}  // namespace loftwise

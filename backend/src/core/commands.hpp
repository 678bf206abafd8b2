#pragma once
// The page's commands: a name, a JSON object of string arguments, and one JSON value or an
// error text back. Synchronous commands run on the thread that received the call (the
// window shell's main loop); asynchronous ones run as a task of their own and answer when
// they end.
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "bridge/command_call.hpp"
#include "bridge/shell.hpp"
#include "util/error.hpp"

namespace loftwise {

// Runs one call. The reply is called exactly once: before this returns for synchronous
// commands and rejected calls, from the command's task for asynchronous ones.
void dispatch_command(shell::Shell& shell, const CommandCall& call, CommandReply reply);

}  // namespace loftwise

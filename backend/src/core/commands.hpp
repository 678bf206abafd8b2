#pragma once
// The page's commands: a name, a JSON object of string arguments, and one JSON value or an
// error text back. Synchronous commands run on the thread that received the call (the
// window shell's main loop); asynchronous ones run as tasks of the program's CommandTasks
// and answer when they end.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/command_call.hpp"
#include "bridge/shell.hpp"
#include "util/error.hpp"

namespace loftwise::core {

// The string arguments of the named command, in the order the command reads them, or the
// rejection that dispatch_command answers for this call (unknown command, missing key, a
// value that is not a string). Runs nothing.
Result<std::vector<std::string>> decode_command_arguments(std::string_view command_name, const nlohmann::json& arguments);

// The tasks of the asynchronous commands (an installation, a quit). The program creates one
// beside its window shell and lets it go before the shell: its destructor, or stop_and_join,
// asks every task to stop (an installation then ends within about a second, sending no
// problem report) and waits until they have ended. quit_app asks the others to stop as it
// begins. Kept opaque so that start-up compiles without the thread headers of the tasks.
class CommandTasks {
 public:
  CommandTasks();
  ~CommandTasks();
  CommandTasks(const CommandTasks&) = delete;
  CommandTasks& operator=(const CommandTasks&) = delete;
  void stop_and_join();

  struct Group;
  Group& group() { return *group_; }

 private:
  std::unique_ptr<Group> group_;
};

// Runs one call. The reply is called exactly once: before this returns for synchronous
// commands and rejected calls, from the command's task (one of `tasks`) for asynchronous
// ones. Once `tasks` has been stopped an asynchronous call is refused at once.
void dispatch_command(bridge::Shell& shell, CommandTasks& tasks, const bridge::CommandCall& call, bridge::CommandReply reply);

}  // namespace loftwise::core

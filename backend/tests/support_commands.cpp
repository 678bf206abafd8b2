// The command call of the test support, in a file of its own: it is the one helper that needs
// the core layer, and a test that does not call it links no layer above its own.
#include <future>

#include "core/commands.hpp"
#include "support.hpp"

namespace loftwise::testing {

Result<nlohmann::json> call_command(bridge::Shell& shell, std::string name, nlohmann::json arguments) {
  std::promise<Result<nlohmann::json>> answer;
  auto future = answer.get_future();
  core::CommandTasks tasks;  // the command's own task has ended when this returns
  core::dispatch_command(shell, tasks, {std::move(name), std::move(arguments), "main"},
                         [&answer](Result<nlohmann::json> result) { answer.set_value(std::move(result)); });
  return future.get();
}

}  // namespace loftwise::testing

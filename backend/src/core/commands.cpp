#include "core/commands.hpp"

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "core/install_command.hpp"
#include "core/page_commands.hpp"
#include "util/task.hpp"

namespace loftwise::core {
namespace {

enum class Runs { synchronously, as_a_task };

using Arguments = std::vector<std::string>;
// What an asynchronous command's task is handed besides its arguments: the group it runs in
// and the group's stop token. Synchronous commands get neither.
struct TaskContext {
  util::TaskGroup* tasks = nullptr;
  std::stop_token stop;
};
using Handler =
    std::function<Result<nlohmann::json>(bridge::Shell&, const Arguments&, const bridge::CommandCall&, const TaskContext&)>;

struct Command {
  std::string_view name;
  std::vector<std::string_view> argument_names;  // decoded in this order
  Runs runs;
  Handler handler;
};

const std::vector<Command>& command_table() {
  static const std::vector<Command> table = {
      {"log",
       {"message"},
       Runs::synchronously,
       [](bridge::Shell&, const Arguments& arguments, const bridge::CommandCall&, const TaskContext&) -> Result<nlohmann::json> {
         log_from_page(arguments[0]);
         return nullptr;
       }},
      {"init",
       {},
       Runs::synchronously,
       [](bridge::Shell&, const Arguments&, const bridge::CommandCall&, const TaskContext&) -> Result<nlohmann::json> {
         return init_installer();
       }},
      {"post_state_to_tracer",
       {"url"},
       Runs::synchronously,
       [](bridge::Shell& shell, const Arguments& arguments, const bridge::CommandCall&,
          const TaskContext&) -> Result<nlohmann::json> {
         post_state_to_tracer(shell, arguments[0]);
         return nullptr;
       }},
      {"write_extra_app_info",
       {"name", "info"},
       Runs::synchronously,
       [](bridge::Shell&, const Arguments& arguments, const bridge::CommandCall&, const TaskContext&) -> Result<nlohmann::json> {
         write_extra_app_info(arguments[0], arguments[1]);
         return nullptr;
       }},
      {"install",
       {"name", "appId", "feedUrl", "business", "product", "brand"},
       Runs::as_a_task,
       [](bridge::Shell& shell, const Arguments& arguments, const bridge::CommandCall&,
          const TaskContext& context) -> Result<nlohmann::json> {
         install::AppInfo request;
         request.name = arguments[0];
         request.app_id = arguments[1];
         request.feed_url = arguments[2];
         request.business = arguments[3];
         request.product = arguments[4];
         request.brand = arguments[5];
         // The outcome reaches the page through "install_finished"; the call itself answers null.
         // A quit or the program's end stops the run through the group's token.
         InstallCommandOptions options;
         options.stop = context.stop;
         core::install(shell, std::move(request), options);
         return nullptr;
       }},
      {"quit_app",
       {},
       Runs::as_a_task,
       [](bridge::Shell& shell, const Arguments&, const bridge::CommandCall&,
          const TaskContext& context) -> Result<nlohmann::json> {
         // Quitting ends whatever else runs (an installation's downloads stop within about
         // a second, during the window's closing pause), so that the end waits for nothing.
         context.tasks->request_stop();
         quit_app(shell);
         return nullptr;
       }},
  };
  return table;
}

// The arguments in the command's order, or the rejection naming the first bad one.
Result<Arguments> decode_arguments(const Command& command, const nlohmann::json& arguments) {
  Arguments decoded;
  for (auto name : command.argument_names) {
    const nlohmann::json* value = nullptr;
    if (arguments.is_object()) {
      auto found = arguments.find(name);
      if (found != arguments.end()) value = &*found;
    }
    if (value == nullptr) {
      return fail("invalid args `" + std::string(name) + "` for command `" + std::string(command.name) + "`: command " +
                  std::string(command.name) + " missing required key " + std::string(name));
    }
    if (!value->is_string()) {
      return fail("invalid args `" + std::string(name) + "` for command `" + std::string(command.name) +
                  "`: invalid type: " + std::string(value->type_name()) + ", expected a string");
    }
    decoded.push_back(value->get<std::string>());
  }
  return decoded;
}

const Command* find_command(std::string_view name) {
  const auto& table = command_table();
  auto command = std::ranges::find(table, name, &Command::name);
  return command == table.end() ? nullptr : &*command;
}

}  // namespace

Result<std::vector<std::string>> decode_command_arguments(std::string_view command_name, const nlohmann::json& arguments) {
  const Command* command = find_command(command_name);
  if (command == nullptr) return fail("command " + std::string(command_name) + " not found");
  return decode_arguments(*command, arguments);
}

struct CommandTasks::Group {
  util::TaskGroup tasks;
};

CommandTasks::CommandTasks() : group_(std::make_unique<Group>()) {}
CommandTasks::~CommandTasks() { stop_and_join(); }
void CommandTasks::stop_and_join() { group_->tasks.stop_and_join(); }

void dispatch_command(bridge::Shell& shell, CommandTasks& tasks, const bridge::CommandCall& call, bridge::CommandReply reply) {
  const Command* command = find_command(call.name);
  if (command == nullptr) {
    reply(fail("command " + call.name + " not found"));
    return;
  }
  auto arguments = decode_arguments(*command, call.arguments);
  if (!arguments) {
    reply(std::unexpected(arguments.error()));
    return;
  }
  if (command->runs == Runs::synchronously) {
    reply(command->handler(shell, *arguments, call, TaskContext{}));
    return;
  }
  // The reply is shared with the task: should the task not start (the program is ending),
  // it is still here to answer the call.
  auto shared_reply = std::make_shared<bridge::CommandReply>(std::move(reply));
  util::TaskGroup& group = tasks.group().tasks;
  bool started = group.start(
      [&shell, &group, handler = command->handler, decoded = std::move(*arguments), call, shared_reply](std::stop_token stop) {
        Result<nlohmann::json> result;
        try {
          result = handler(shell, decoded, call, TaskContext{&group, std::move(stop)});
        } catch (...) {
          result = std::unexpected(Error(util::describe_exception(std::current_exception())));
        }
        (*shared_reply)(std::move(result));
      });
  if (!started) (*shared_reply)(fail("the installer is ending"));
}

}  // namespace loftwise::core

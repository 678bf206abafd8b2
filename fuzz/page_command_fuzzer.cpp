// What the page posts through the message handler, on any bytes: the JSON text is read as
// the window shell reads it, taken apart as a bridge message, and a command's arguments
// are decoded for every command of the table, without running any. Checks: nothing
// throws; decoded arguments are string values that the message really holds; a window size
// is what the message says; an unknown command is refused by name (a password or query
// value in a name that looks like an address is masked, as in every error text).
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "core/commands.hpp"
#include "fuzz_check.hpp"
#include "bridge/bridge.hpp"
#include "util/address_mask.hpp"

namespace {

using loftwise::fuzz::require;

constexpr std::string_view command_names[] = {"log",     "init",    "post_state_to_tracer", "write_extra_app_info",
                                              "install", "quit_app"};

bool holds_string_value(const nlohmann::json& arguments, const std::string& value) {
  if (!arguments.is_object()) return false;
  for (const auto& [key, held] : arguments.items()) {
    if (held.is_string() && held.get_ref<const std::string&>() == value) return true;
  }
  return false;
}

void check_decoding(std::string_view name, const nlohmann::json& arguments, const std::string& context) {
  auto decoded = loftwise::core::decode_command_arguments(name, arguments);
  if (!decoded) {
    require(!decoded.error().message.empty(), "a refused call says why", context);
    return;
  }
  for (const std::string& value : *decoded) {
    require(holds_string_value(arguments, value), "a decoded argument is a string the call holds", context);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = loftwise::fuzz::as_text(data, size);
  const std::string context(input);

  // As the GTK shell reads a posted message: no exceptions, a discarded value on bad JSON.
  nlohmann::json message = nlohmann::json::parse(input.begin(), input.end(), nullptr, false);
  auto parsed = loftwise::bridge::parse_bridge_message(message);
  if (!parsed) {
    require(!parsed.error().message.empty(), "a refused message says why", context);
    // Anything a page sends as arguments goes through every command's decoding.
    if (message.is_object()) {
      if (auto args = message.find("args"); args != message.end()) {
        for (auto name : command_names) check_decoding(name, *args, context);
      }
    }
    return 0;
  }

  if (auto* command = std::get_if<loftwise::bridge::CommandMessage>(&*parsed)) {
    bool known = false;
    for (auto name : command_names) known = known || name == command->name;
    auto decoded = loftwise::core::decode_command_arguments(command->name, command->arguments);
    if (!known) {
      require(!decoded.has_value() &&
                  decoded.error().message == loftwise::util::mask_address_secrets("command " + command->name + " not found"),
              "an unknown command is refused by name", context);
    }
    for (auto name : command_names) check_decoding(name, command->arguments, context);
    // The reply and the log carry these texts as JSON again.
    (void)command->arguments.dump();
  } else if (auto* size_request = std::get_if<loftwise::bridge::SetSizeMessage>(&*parsed)) {
    const auto& arguments = message.at("args");
    require(arguments.at("width").is_number() && arguments.at("height").is_number(), "a window size comes from numbers", context);
    require(
        size_request->width >= 1 && size_request->width <= 16384 && size_request->height >= 1 && size_request->height <= 16384,
        "a window size is within the screen limits", context);
  }
  return 0;
}

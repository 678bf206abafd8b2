/*
 * Turns what a page sends into typed values and builds the text that goes back to it. On the way
 * in, a URL must pass the origin test before it becomes an asset path, and a posted message goes
 * from JSON text to one alternative of BridgeMessage or to an error text. On the way out, a
 * command's answer becomes JSON text and a batch of events becomes one script. The functions share
 * no mutable state, so they can be called in any order.
 */
#include "bridge/bridge.hpp"

#include <algorithm>
#include <cmath>

#include "bridge/script_literal.hpp"

namespace loftwise::bridge {

bool is_app_url(std::string_view url) {
  return url.size() > app_origin.size() && url.starts_with(app_origin) && url[app_origin.size()] == '/';
}

std::optional<std::string> app_asset_path(std::string_view url) {
  if (!is_app_url(url)) return std::nullopt;
  std::string_view path = url.substr(app_origin.size());
  // Cut before decoding, so that an escaped "%3F" stays part of the file name instead of starting
  // a query. With neither mark present, npos keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  if (path == "/") return std::string("/index.html");
  // Percent escapes name the file's own bytes ("/font/Nunito%20Sans-Bold600.ttf"); the path
  // only picks an embedded file, never one on disk.
  std::string decoded;
  decoded.reserve(path.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t index = 0; index < path.size(); ++index) {
    // A cut-off or malformed escape such as "%4" at the end or "%zz" is kept as plain text.
    // Decoding happens once: "%20" gives 2 * 16 + 0 = 32, a space, while "%2520" gives "%20".
    if (path[index] == '%' && index + 2 < path.size() && hex(path[index + 1]) >= 0 && hex(path[index + 2]) >= 0) {
      decoded += static_cast<char>(hex(path[index + 1]) * 16 + hex(path[index + 2]));
      index += 2;
    } else {
      decoded += path[index];
    }
  }
  return decoded;
}

std::string_view content_type_for(std::string_view path) {
  auto dot = path.rfind('.');
  std::string ending = dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
  // The unsigned char parameter matters: std::tolower is undefined for the negative values that
  // bytes above 127 have where char is signed.
  std::ranges::transform(ending, ending.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ending == "html" || ending == "htm") return "text/html; charset=utf-8";
  if (ending == "js" || ending == "mjs") return "text/javascript; charset=utf-8";
  if (ending == "css") return "text/css; charset=utf-8";
  if (ending == "json") return "application/json";
  if (ending == "svg") return "image/svg+xml";
  if (ending == "png") return "image/png";
  if (ending == "jpg" || ending == "jpeg") return "image/jpeg";
  if (ending == "gif") return "image/gif";
  if (ending == "webp") return "image/webp";
  if (ending == "ico") return "image/x-icon";
  if (ending == "ttf") return "font/ttf";
  if (ending == "otf") return "font/otf";
  if (ending == "woff") return "font/woff";
  if (ending == "woff2") return "font/woff2";
  return "application/octet-stream";
}

namespace {

Result<int> window_length(const nlohmann::json& arguments, const char* key) {
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_number()) return fail(std::string("set_size needs a number ") + key);
  double value = found->get<double>();
  // Checked before the conversion, because std::lround has no defined result for NaN or huge
  // values. The limits apply to the unrounded number: 0.6 is refused though it would round to 1,
  // and 800.5 becomes 801.
  if (!std::isfinite(value) || value < 1 || value > 16384) return fail(std::string("set_size: ") + key + " out of range");
  return static_cast<int>(std::lround(value));
}

}  // namespace

Result<BridgeMessage> parse_bridge_message(const nlohmann::json& message) {
  if (!message.is_object()) return fail("the message is not an object");
  // Static, because arguments below is a reference that may bind to it. Absent or non-object args
  // thus read as an empty object without a copy.
  static const nlohmann::json no_arguments = nlohmann::json::object();
  auto args = message.find("args");
  const nlohmann::json& arguments = args != message.end() && args->is_object() ? *args : no_arguments;
  // A message with both "cmd" and "shell" counts as a command; its name is not checked against any
  // list here.
  if (auto command = message.find("cmd"); command != message.end()) {
    if (!command->is_string()) return fail("the command name is not a string");
    return CommandMessage{command->get<std::string>(), arguments};
  }
  auto operation = message.find("shell");
  if (operation == message.end() || !operation->is_string()) return fail("the message names no command");
  const auto& name = operation->get_ref<const std::string&>();
  if (name == "set_size") {
    auto width = window_length(arguments, "width");
    if (!width) return std::unexpected(width.error());
    auto height = window_length(arguments, "height");
    if (!height) return std::unexpected(height.error());
    return SetSizeMessage{*width, *height};
  }
  if (name == "intercept_close") {
    auto enabled = arguments.find("enabled");
    // Only an explicit false turns interception off; a missing or non-boolean value counts as
    // true.
    return InterceptCloseMessage{enabled == arguments.end() || !enabled->is_boolean() || enabled->get<bool>()};
  }
  if (name == "close") return CloseMessage{};
  return fail("window operation " + name + " not found");
}

Result<BridgeMessage> decode_bridge_message(std::string_view message_json) {
  // The false turns off exceptions: malformed text yields a discarded value, which is not an
  // object, so parse_bridge_message answers with its ordinary error.
  return parse_bridge_message(nlohmann::json::parse(message_json, nullptr, false));
}

Result<std::string> command_answer_json(const Result<nlohmann::json>& answer) {
  if (!answer) return std::unexpected(answer.error());
  // Compact output, with non-ASCII text left unescaped. The replace handler is needed because dump
  // throws on invalid UTF-8 by default.
  return answer->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string event_flush_script(std::span<const PendingEvent> events) {
  std::string script = "(function(b){var r=window.";
  script += event_receiver;
  script += ";if(location.protocol===\"";
  script += app_scheme;
  // The colon belongs to the scheme, since location.protocol reads "loftwise:". The open bracket
  // starts one flat array, so two events arrive as name, payload, name, payload.
  script += R"js(:"&&location.host==="app"&&typeof r==="function")r(b);})([)js";
  // An estimate that saves reallocations: 8 bytes an event for quotes and commas, and an eighth
  // more for escapes. Too low a guess costs time, not correctness.
  std::size_t size = script.size() + 8;
  for (const auto& event : events) size += event.name.size() + event.payload_json.size() + 8;
  script.reserve(size + size / 8);
  bool first = true;
  for (const auto& event : events) {
    if (!first) script += ',';
    first = false;
    script += script_string_literal(event.name);
    script += ',';
    script += script_string_literal(event.payload_json);
  }
  script += "]);";
  return script;
}

}  // namespace loftwise::bridge

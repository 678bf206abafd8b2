#pragma once
// The pure half of the window shell's page bridge: the app's own URL scheme and its
// security policy, what the page may post to the shell, and the script that hands a frame's
// pending events to a page. The GTK shell (shell/gtk) does the I/O around it.
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.hpp"

namespace loftwise::bridge {

// Pages are served as loftwise://app/<path>; that origin alone may call the backend and
// receive its events.
inline constexpr std::string_view app_scheme = "loftwise";
inline constexpr std::string_view app_origin = "loftwise://app";
inline constexpr std::string_view main_page_url = "loftwise://app/index.html";
inline constexpr std::string_view tracer_page_url = "loftwise://app/trace.html";

// The name of the script message handler: window.webkit.messageHandlers.loftwise.
inline constexpr std::string_view message_handler_name = "loftwise";

// The page's receiver of events: window.__loftwise_receive([name, payload, ...]).
inline constexpr std::string_view event_receiver = "__loftwise_receive";

// The event that tells the main window's page of the user's request to close the window.
inline constexpr std::string_view close_requested_event = "loftwise://close-requested";

// Sent with every page the app serves: only the app's own files, no frames, no plugins,
// no form posts, no other hosts.
inline constexpr std::string_view content_security_policy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "font-src 'self' data:; connect-src 'self'; media-src 'self'; worker-src 'none'; frame-src 'none'; "
    "child-src 'none'; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// True for a URL of the app's own origin (loftwise://app/...).
bool is_app_url(std::string_view url);

// The asset path of an app URL: "loftwise://app/a/b.js?x#y" gives "/a/b.js"; "/" gives
// "/index.html". Nothing for a URL of another origin.
std::optional<std::string> app_asset_path(std::string_view url);

// The Content-Type of an asset by its file name ending.
std::string_view content_type_for(std::string_view path);

// What the page may post through the message handler.
struct CommandMessage {  // {cmd: "name", args: {...}}
  std::string name;
  nlohmann::json arguments;
};
struct SetSizeMessage {  // {shell: "set_size", args: {width, height}}: inner size, logical pixels
  int width = 0;
  int height = 0;
};
struct InterceptCloseMessage {  // {shell: "intercept_close", args: {enabled}}
  bool enabled = true;
};
struct CloseMessage {};  // {shell: "close"}: the page lets its window close
using BridgeMessage = std::variant<CommandMessage, SetSizeMessage, InterceptCloseMessage, CloseMessage>;

Result<BridgeMessage> parse_bridge_message(const nlohmann::json& message);

// The same from the JSON text that a web view makes of the posted value.
Result<BridgeMessage> decode_bridge_message(std::string_view message_json);

// A command's answer as the JSON text that the page's Promise resolves with (text that is
// not valid UTF-8 is replaced, never refused), or its error text.
Result<std::string> command_answer_json(const Result<nlohmann::json>& answer);

// One event waiting for the next frame.
struct PendingEvent {
  std::string name;
  std::string payload_json;
};

// One script that hands these events, in order, to the page's receiver. Names and payloads
// travel as string literals (the page parses each payload), so no text can change what the
// script does; a page of another origin, or one without a receiver, gets nothing.
std::string event_flush_script(std::span<const PendingEvent> events);

}  // namespace loftwise::bridge

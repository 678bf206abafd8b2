#pragma once
// What the native shells (GTK on Linux, Cocoa on macOS) are told alike: how to make a
// window and who answers the page's commands.
#include <functional>
#include <string>

#include "bridge/command_call.hpp"

namespace loftwise::shell {

struct WindowOptions {
  std::string label;
  std::string title;
  std::string url;  // a page of the app's origin, e.g. loftwise://app/index.html
  int width = 800;  // inner size in logical pixels
  int height = 600;
  bool visible = true;         // shown and focused at creation
  bool centred = true;         // centred on the screen at creation
  bool user_resizable = true;  // false: the size is fixed (the page may still set it)
  bool page_bridge = false;    // the page may call commands and window operations
  // The page is loaded, and the web process that shows it started, only when the window's
  // first script arrives (run_script); that script runs once the page has loaded. Only the
  // tracer window, whose scripts wait for its loads anyway, may be opened so: it then costs
  // no web process until the page posts its first tracking address, and may never. The GTK
  // shell honours it; the Cocoa shell loads every page at once.
  bool load_on_first_script = false;
};

// The commands' one handler; the reply may be called from any thread, exactly once.
using CommandHandler = std::function<void(const bridge::CommandCall&, bridge::CommandReply)>;

}  // namespace loftwise::shell

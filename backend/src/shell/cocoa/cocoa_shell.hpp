#pragma once
// The window shell on macOS: AppKit windows with WKWebView web views (macOS 11 or later).
// Plain C++, so that start-up (main.cpp) includes it like the GTK shell; the Objective-C++
// lives in cocoa_shell.mm.
//
// - Pages are served from the app's own scheme (loftwise://app/...) by a WKURLSchemeHandler,
//   with a Content-Security-Policy; the main window refuses every navigation, new window and
//   frame load outside that origin.
// - A window opened with `page_bridge` gets the script message handler "loftwise" (with
//   reply): the page's postMessage({cmd, args}) returns a Promise of the command's JSON value
//   (or rejects with the error text); {shell: ...} messages are the page's window operations.
//   Only messages from the main frame of a page of the app's origin are served. Other windows
//   have no handler at all.
// - Events from any thread are queued per window and flushed once per frame (about 16 ms) on
//   the main queue, in one script evaluation per window, in order, and only into pages of the
//   app's origin.
// - Every AppKit and WebKit call happens on the main thread; the Shell methods may be called
//   from any thread and hand their work to the main queue.
// - What it does alike with the GTK shell (the window registry, events, scripts, close
//   requests, the page's messages) is shell::ShellGlue (shell/native_shell.hpp); this shell
//   gives it the main queue and each window's native calls.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "bridge/command_call.hpp"
#include "bridge/page_files.hpp"
#include "bridge/shell.hpp"
#include "shell/window_options.hpp"
#include "util/error.hpp"

namespace loftwise::shell::cocoa {

using bridge::AssetSource;
using shell::CommandHandler;
using shell::WindowOptions;

struct ShellOptions {
  bridge::AssetSource assets;  // the default serves the page embedded in the executable
  // Events waiting are flushed at most once per frame. Zero evaluates one script per event.
  std::chrono::milliseconds frame{16};
  // For --debug: Safari's Web Inspector may attach to the pages (macOS 13.3 and later).
  bool page_inspectable = false;
};

class CocoaShell final : public bridge::Shell {
 public:
  // Starts the shared NSApplication as an ordinary application with a menu bar.
  static Result<std::unique_ptr<CocoaShell>> create(ShellOptions options = {});
  ~CocoaShell() override;
  CocoaShell(const CocoaShell&) = delete;
  CocoaShell& operator=(const CocoaShell&) = delete;

  void set_command_handler(CommandHandler handler);

  // Main thread only.
  Result<> open_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;

  // Runs `setup` once the application's loop is ready, then the loop until exit() ends it,
  // and returns exit()'s code. A failed setup stops the loop and is returned.
  Result<int> run(std::function<Result<>()> setup);

  Result<> emit(std::string_view event, std::string payload_json) override;
  Result<> run_script(std::string_view window, std::string script) override;
  Result<> close_window(std::string_view window) override;
  // Flushes the log and standard output and ends the application's loop, so that run()
  // returns `code` (the first call's; later ones do nothing); from any thread. The process
  // ends when main returns, after the tasks it owns have ended.
  void exit(int code) override;

  struct Native;

 private:
  explicit CocoaShell(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace loftwise::shell::cocoa

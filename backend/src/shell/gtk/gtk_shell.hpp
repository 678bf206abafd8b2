#pragma once
// The window shell on Linux: GTK 3 windows with WebKitGTK 4.1 web views.
//
// - Pages are served from the app's own scheme (loftwise://app/...), with a
//   Content-Security-Policy; the main window refuses every navigation and frame load
//   outside that origin.
// - A window opened with `page_bridge` gets the script message handler "loftwise": the
//   page's postMessage({cmd, args}) returns a Promise of the command's JSON value (or
//   rejects with the error text); {shell: ...} messages are the page's window operations.
//   Other windows have no handler at all.
// - Events from any thread are queued per window and flushed once per frame (about 16 ms)
//   in one script evaluation per window, in order, and only into pages of the app's origin.
// - Every GTK and WebKit call happens on the main thread; the Shell methods may be called
//   from any thread and hand their work to the main loop.
// - What it does alike with the Cocoa shell (the window registry, events, scripts, close
//   requests, the page's messages, the end) is shell::ShellGlue (shell/native_shell.hpp);
//   this shell gives it GTK's main loop and each window's native calls.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/commands.hpp"
#include "bridge/page_files.hpp"
#include "bridge/shell.hpp"
#include "shell/window_options.hpp"
#include "util/error.hpp"

namespace loftwise::shell::gtk {

using bridge::AssetSource;
using shell::CommandHandler;
using shell::WindowOptions;

struct ShellOptions {
  bridge::AssetSource assets;
  // Events waiting are flushed at most once per frame. Zero evaluates one script per event
  // (the costly way, kept to measure what batching saves).
  std::chrono::milliseconds frame{16};
  bool page_console_to_stdout = false;  // the pages' console messages, for --debug
};

// A modal message with an OK button, shown before (and without) any shell; returns when the
// user has closed it. Nothing happens when no display can be opened. Main thread only.
void show_message(std::string_view title, std::string_view text);

class GtkShell final : public bridge::Shell {
 public:
  // Initialises GTK and the app's URL scheme. Fails when no display can be opened.
  static Result<std::unique_ptr<GtkShell>> create(ShellOptions options = {});
  ~GtkShell() override;
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  void set_command_handler(CommandHandler handler);

  // Main thread only.
  Result<> open_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;

  // Runs `setup` once the main loop is ready, then the loop until exit() ends it, and
  // returns exit()'s code. A failed setup stops the loop and is returned.
  Result<int> run(std::function<Result<>()> setup);

  Result<> emit(std::string_view event, std::string payload_json) override;
  Result<> run_script(std::string_view window, std::string script) override;
  Result<> close_window(std::string_view window) override;
  // Ends the windows' web processes, flushes the log and standard output and ends the main
  // loop, so that run() returns `code` (the first call's; later ones do nothing); from any
  // thread. The process itself ends when main returns, after the tasks it owns have ended.
  // Called from another thread than the main one, it first lets the tracer load the
  // tracking pages it was given, while it moves, for up to three seconds.
  void exit(int code) override;

  struct Native;

 private:
  explicit GtkShell(std::unique_ptr<Native> native);
  std::unique_ptr<Native> native_;
};

}  // namespace loftwise::shell::gtk

#pragma once
// The window shell: one public class, NativeShell, for GTK on Linux and Cocoa on macOS. It
// owns what the two do alike, written once: the window registry and its closing flags, events
// batched per frame and flushed into the app's own pages, scripts handed to the main loop (the
// tracer's one navigation at a time, and the page a window loads with its first script), close
// requests offered to the page, the main window's end, the page's messages once they are
// decoded, and the end itself: the run of the loop, the tracer's last tracking pages, the web
// processes, the exit code.
//
// Each platform gives it a NativeBackend: its main loop and windows made of native calls only
// (shell/gtk, shell/cocoa). The platform's library also defines NativeShell::create and
// show_message, so start-up links the one it is built with and names neither. Tests drive the
// shell with a recording backend; the real windows are tested as whole programs.
//
// emit, run_script, close_window, has_window and exit may be called from any thread;
// everything else runs on the main thread, where every native call happens.
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/bridge.hpp"
#include "bridge/event_batcher.hpp"
#include "bridge/page_files.hpp"
#include "bridge/shell.hpp"
#include "shell/tracer_queue.hpp"
#include "shell/window_options.hpp"
#include "util/error.hpp"

namespace loftwise::shell {

// The platform's main loop.
class NativeLoop {
 public:
  virtual ~NativeLoop() = default;
  // Any thread: runs the work on the main loop, after the work handed over before it.
  virtual void on_main_loop(std::function<void()> work) = 0;
  // Any thread: runs the work on the main loop once the delay has passed.
  virtual void after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  // Whether the caller runs on the main loop's thread.
  virtual bool on_main_thread() const = 0;
};

// One window and its web view. Main thread only; no call follows destroy().
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual void load(const std::string& url) = 0;         // starts loading this page
  virtual void evaluate(const std::string& script) = 0;  // runs a script in its page
  virtual std::string address() const = 0;              // the view's current address, "" for none
  virtual void show() = 0;                               // shows it and brings it to the front
  virtual void set_size(int width, int height) = 0;      // inner size in logical pixels
  virtual void destroy() = 0;                            // closes the window for good
  virtual void end_web_process() = 0;                    // ends its page's process, as the shell ends
};

struct ShellOptions {
  bridge::AssetSource assets;  // the default serves the page embedded in the executable
  // Events waiting are flushed at most once per frame. Zero evaluates one script per event
  // (the costly way, kept to measure what batching saves).
  std::chrono::milliseconds frame{16};
  // For --debug: the pages' console messages on standard output (GTK), or Safari's Web
  // Inspector allowed to attach (macOS 13.3 and later).
  bool debug_pages = false;
};

class NativeShell;

// A platform's half of the shell: its main loop, and windows with web views. Native calls only;
// what the windows see happen goes to the shell it is attached to.
class NativeBackend : public NativeLoop {
 public:
  // Called once, by the shell that owns this backend, before any other call.
  virtual void attach(NativeShell& shell) = 0;
  // Main thread: a window with its web view for these options, loading nothing yet.
  virtual Result<std::unique_ptr<NativeWindow>> make_window(const WindowOptions& options) = 0;
  // Whether a window may wait for its first script to load its page (and start its web
  // process). A platform that cannot tell when a page's process is up loads every page at once.
  virtual bool loads_page_with_first_script() const = 0;
  // Main thread: runs `first` as soon as the loop is ready, then the loop until quit_loop().
  virtual void run_loop(std::function<void()> first) = 0;
  // Main thread: ends the loop that run_loop runs.
  virtual void quit_loop() = 0;
};

// A modal message with an OK button, shown before (and without) any shell; returns when the
// user has closed it. Nothing happens when no display can be opened. Main thread only; defined
// by the platform's shell library.
void show_message(std::string_view title, std::string_view text);

class NativeShell final : public bridge::Shell {
 public:
  // The platform's shell: initialises its toolkit and the app's URL scheme. Fails when no
  // display can be opened. Defined by the platform's shell library.
  static Result<std::unique_ptr<NativeShell>> create(ShellOptions options = {});

  // A shell over this backend (create() uses it; tests give a recording backend).
  NativeShell(std::unique_ptr<NativeBackend> backend, const ShellOptions& options);
  ~NativeShell() override;
  NativeShell(const NativeShell&) = delete;
  NativeShell& operator=(const NativeShell&) = delete;

  // The handler answers each call through its reply once; a second call of the reply (or of
  // a copy of it) is dropped with a warning naming the command.
  void set_command_handler(CommandHandler handler);

  // ---- windows (main thread, but has_window) -----------------------------------------------

  // Opens a window: its label must be free, and only the tracer may wait for its first script
  // (another window's scripts run as they come: one that arrived before the page would be
  // lost). Its page starts loading (unless it waits for its first script), and a visible
  // window is shown.
  Result<> open_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;

  // ---- the run -----------------------------------------------------------------------------

  // Main thread: runs `setup` once the main loop is ready, then the loop until exit() ends
  // it, and returns exit()'s code. A failed setup (or an exception escaping it) stops the loop
  // and is returned.
  Result<int> run(std::function<Result<>()> setup);

  // ---- the Shell's calls (any thread) --------------------------------------------------------

  Result<> emit(std::string_view event, std::string payload_json) override;
  Result<> run_script(std::string_view window, std::string script) override;
  Result<> close_window(std::string_view window) override;
  // Ends the windows' web processes, flushes the log and standard output and ends the main
  // loop, so that run() returns `code` (the first call's; later ones do nothing). The process
  // itself ends when main returns, after the tasks it owns have ended. Called from another
  // thread than the main one, it first lets the tracer load the tracking pages it was given,
  // while it moves, for up to three seconds; a loop that does not get to it in time does not
  // hold the end up longer.
  void exit(int code) override;
  // The code of the first exit(), once it was called.
  std::optional<int> exit_code() const;

  // ---- what the platform reports (main thread) -----------------------------------------------

  void page_load_started(const std::string& label);
  // The view committed to showing this address.
  void page_committed(const std::string& label, std::string_view address);
  // The view's load finished, or failed (a tracking page that cannot be loaded is not
  // noticed otherwise).
  void page_load_ended(const std::string& label);
  // The page's process ended without being asked; `how` says how, for the log.
  void page_process_ended(const std::string& label, std::string_view how);

  // The user asked to close the window: whether its page asked to be told, and was.
  bool offer_close_to_page(const std::string& label);
  // The user closed a window whose page did not intercept it (or the page let it close).
  // Nothing is left to do without the main window, so that ends the process.
  void user_closed(const std::string& label);

  // Whether the window shows the app's own page, for a platform whose message carries no
  // frame or origin: both the page the view has committed and the address it is at now
  // (which moves ahead to a page still loading) must be the app's. `shown` says what it
  // showed instead, for the log.
  bool shows_app_page(const std::string& label, std::string& shown) const;

  // A message of the page in this window, as JSON text, once the platform has let it through.
  // The answer (a command's JSON value, or an error) is given on the main thread, exactly once;
  // a second one is dropped with a warning.
  using Answer = std::function<void(Result<std::string>)>;
  void receive(const std::string& label, std::string_view message_json, Answer answer);

 private:
  struct Window {
    std::unique_ptr<NativeWindow> native;
    bool intercept_close = false;   // the page asked to be told of close requests
    bool closing = false;           // close_window was asked; the window counts as gone
    std::string page_to_load;       // the page it loads with its first script; empty once loading
    std::string committed_address;  // the address of the page it shows, once committed
  };

  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;
  // A window's native calls, unless it is gone or closing.
  NativeWindow* live(std::string_view label);

  Result<> check_new_window(const WindowOptions& options) const;
  void add_window(const WindowOptions& options, std::unique_ptr<NativeWindow> window);
  void destroy(std::string_view label);
  void end_pages();
  void schedule_flush(std::optional<std::chrono::milliseconds> delay);
  void flush();
  void run_tracer_script(const std::string& script);
  void end_web_processes();
  bool tracer_still_tracking();
  void end_after_tracking(std::chrono::steady_clock::time_point deadline, std::function<void()> ended);

  void handle(const std::string& label, const bridge::CommandMessage& request, Answer answer);
  void handle(const std::string& label, const bridge::SetSizeMessage& request, const Answer& answer);
  void handle(const std::string& label, const bridge::InterceptCloseMessage& request, const Answer& answer);
  void handle(const std::string& label, const bridge::CloseMessage& request, const Answer& answer);

  std::unique_ptr<NativeBackend> backend_;
  NativeLoop& loop_;  // the backend's
  CommandHandler handler_;

  // Set by the first exit(): the code run() returns; later calls change nothing.
  std::atomic<bool> ending_{false};
  std::atomic<int> exit_code_{0};
  std::optional<Error> setup_error_;  // main thread

  mutable std::mutex mutex_;  // guards the windows' membership and flags
  std::map<std::string, Window, std::less<>> windows_;
  bridge::EventBatcher events_;  // the events waiting for the next frame

  // The tracer window's scripts, one navigation at a time (main thread only).
  TracerQueue tracer_queue_;
  bool tracer_page_loaded_ = false;  // its own page has loaded: its web process is up
  std::chrono::steady_clock::time_point tracer_script_ran_{};  // when the current script ran
};

}  // namespace loftwise::shell

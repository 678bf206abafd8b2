#include "shell/native_shell.hpp"

#include <atomic>
#include <cstdio>
#include <exception>
#include <future>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "util/logging.hpp"

namespace loftwise::shell {
namespace {

// A callback that runs once, for whichever thread calls it first. A later call, through the
// same copy or another, runs nothing and only logs `again`: a handler that answers and then
// falls through to a second answer must not end the window (a second answer would hand the
// main loop an empty function, or answer a platform reply that is already gone). Once it has
// run, the callback's captures are let go.
template <typename... Arguments>
std::function<void(Arguments...)> at_most_once(std::function<void(Arguments...)> callback, const std::string& again) {
  struct State {
    std::atomic<bool> called{false};
    std::function<void(Arguments...)> callback;
    std::string again;
  };
  auto state = std::make_shared<State>();
  state->callback = std::move(callback);
  state->again = again;
  return [state](Arguments... arguments) {
    if (state->called.exchange(true)) {
      logging::root().warn("{}", state->again);
      return;
    }
    auto first = std::exchange(state->callback, nullptr);
    if (first) first(std::forward<Arguments>(arguments)...);
  };
}

// What a message asks for, as a warning names it.
std::string message_name(const bridge::BridgeMessage& message) {
  struct Name {
    std::string operator()(const bridge::CommandMessage& command) const { return "command " + command.name; }
    std::string operator()(const bridge::SetSizeMessage&) const { return "window operation set_size"; }
    std::string operator()(const bridge::InterceptCloseMessage&) const { return "window operation intercept_close"; }
    std::string operator()(const bridge::CloseMessage&) const { return "window operation close"; }
  };
  return std::visit(Name{}, message);
}

}  // namespace

NativeShell::NativeShell(std::unique_ptr<NativeBackend> backend, const ShellOptions& options)
    : backend_(std::move(backend)), loop_(*backend_), events_(options.frame) {
  backend_->attach(*this);
}

// The windows go before the backend whose widgets they are (the members' order).
NativeShell::~NativeShell() = default;

void NativeShell::set_command_handler(CommandHandler handler) { handler_ = std::move(handler); }

NativeShell::Window* NativeShell::find(std::string_view label) {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

const NativeShell::Window* NativeShell::find(std::string_view label) const {
  auto found = windows_.find(label);
  return found == windows_.end() ? nullptr : &found->second;
}

NativeWindow* NativeShell::live(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* found = find(label);
  return found != nullptr && !found->closing ? found->native.get() : nullptr;
}

// ---- windows ----------------------------------------------------------------------------------

Result<> NativeShell::check_new_window(const WindowOptions& options) const {
  {
    std::lock_guard lock(mutex_);
    if (find(options.label) != nullptr) return fail("a window labelled " + options.label + " exists");
  }
  if (options.load_on_first_script && options.label != bridge::tracer_window) {
    return fail("only the tracer window can wait for its first script to load its page");
  }
  return {};
}

void NativeShell::add_window(const WindowOptions& options, std::unique_ptr<NativeWindow> window) {
  NativeWindow* native = window.get();
  {
    std::lock_guard lock(mutex_);
    Window record;
    record.native = std::move(window);
    if (options.load_on_first_script) record.page_to_load = options.url;
    windows_.emplace(options.label, std::move(record));
  }
  // A view that has loaded nothing has no web process yet.
  if (!options.load_on_first_script) native->load(options.url);
  if (options.visible) native->show();
  logging::root().debug("window {} created{}", options.label, options.visible ? "" : ", hidden");
}

Result<> NativeShell::open_window(const WindowOptions& requested) {
  WindowOptions options = requested;
  if (!backend_->loads_page_with_first_script()) options.load_on_first_script = false;
  if (auto allowed = check_new_window(options); !allowed) return allowed;
  auto window = backend_->make_window(options);
  if (!window) return std::unexpected(window.error());
  add_window(options, std::move(*window));
  return {};
}

bool NativeShell::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* found = find(label);
  return found != nullptr && !found->closing;
}

// Main thread: forgets the window, then closes it, so that nothing queued for it reaches a
// closed view.
void NativeShell::destroy(std::string_view label) {
  std::unique_ptr<NativeWindow> native;
  {
    std::lock_guard lock(mutex_);
    auto found = windows_.find(label);
    if (found == windows_.end()) return;
    native = std::move(found->second.native);
    windows_.erase(found);
  }
  logging::root().debug("window {} closed", label);
  native->destroy();
}

// ---- the Shell's calls --------------------------------------------------------------------------

Result<> NativeShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> labels;
  for (const auto& [label, window] : windows_) {
    if (!window.closing) labels.push_back(label);
  }
  if (labels.empty()) return fail("no window to send the event to");
  schedule_flush(events_.add(labels, event, payload_json));
  return {};
}

Result<> NativeShell::run_script(std::string_view window, std::string script) {
  {
    std::lock_guard lock(mutex_);
    Window* found = find(window);
    if (found == nullptr || found->closing) return fail("window not found");
  }
  loop_.on_main_loop([this, label = std::string(window), script = std::move(script)]() mutable {
    NativeWindow* native = nullptr;
    std::string page_to_load;
    {
      std::lock_guard lock(mutex_);
      if (Window* found = find(label); found != nullptr && !found->closing) {
        native = found->native.get();
        page_to_load = std::exchange(found->page_to_load, {});
      }
    }
    if (native == nullptr) return;
    // The first script of a window opened without its page: the page (and its web process)
    // starts now; the tracer's queue, busy until that load has finished, holds the script.
    if (!page_to_load.empty()) {
      logging::root().debug("window {} loads its page for its first script", label);
      native->load(page_to_load);
    }
    // The tracer's scripts navigate it; each waits for the page the one before opened.
    if (label == bridge::tracer_window) {
      if (auto now = tracer_queue_.post(std::move(script))) run_tracer_script(*now);
      return;
    }
    native->evaluate(script);
  });
  return {};
}

Result<> NativeShell::close_window(std::string_view window) {
  {
    std::lock_guard lock(mutex_);
    Window* found = find(window);
    if (found == nullptr || found->closing) return fail("window not found");
    found->closing = true;
    events_.forget(window);
  }
  loop_.on_main_loop([this, label = std::string(window)] { destroy(label); });
  return {};
}

// ---- events ---------------------------------------------------------------------------------------

// Any thread: starts the timer of a flush that the batcher asked for.
void NativeShell::schedule_flush(std::optional<std::chrono::milliseconds> delay) {
  if (!delay) return;
  loop_.after(*delay, [this] { flush(); });
}

void NativeShell::flush() {
  for (const auto& delivery : events_.take()) {
    NativeWindow* native = live(delivery.window);
    // App events are for the app's own pages only.
    if (native == nullptr || !bridge::is_app_url(native->address())) continue;
    for (const auto& script : delivery.scripts) native->evaluate(script);
  }
}

// ---- what the platform reports ----------------------------------------------------------------------

void NativeShell::page_load_started(const std::string& label) {
  if (label == bridge::tracer_window) tracer_queue_.load_started();
  // A new page must ask again to be told of close requests.
  std::lock_guard lock(mutex_);
  if (Window* window = find(label)) window->intercept_close = false;
}

void NativeShell::page_committed(const std::string& label, std::string_view address) {
  logging::root().debug("window {} shows {}", label, address);
  std::lock_guard lock(mutex_);
  if (Window* window = find(label)) window->committed_address = address;
}

void NativeShell::page_load_ended(const std::string& label) {
  if (label != bridge::tracer_window) return;
  tracer_page_loaded_ = true;
  if (auto next = tracer_queue_.load_finished()) run_tracer_script(*next);
}

void NativeShell::page_process_ended(const std::string& label, std::string_view how) {
  logging::root().error("the page of window {} ended ({})", label, how);
  // A page that comes back must ask again to be told of close requests.
  std::lock_guard lock(mutex_);
  if (Window* window = find(label)) window->intercept_close = false;
}

// ---- closing ------------------------------------------------------------------------------------------

bool NativeShell::offer_close_to_page(const std::string& label) {
  std::lock_guard lock(mutex_);
  Window* window = find(label);
  if (window == nullptr || !window->intercept_close) return false;
  logging::root().debug("close request of window {} offered to its page", label);
  schedule_flush(events_.add(std::span(&label, 1), bridge::close_requested_event, "null"));
  return true;
}

void NativeShell::user_closed(const std::string& label) {
  destroy(label);
  if (label == bridge::main_window) {
    logging::root().info("the main window was closed");
    exit(0);
  }
}

// ---- the tracer's navigations, in order ------------------------------------------------------------

void NativeShell::run_tracer_script(const std::string& script) {
  NativeWindow* native = live(bridge::tracer_window);
  if (native == nullptr) return;
  native->evaluate(script);
  tracer_script_ran_ = std::chrono::steady_clock::now();
  loop_.after(std::chrono::duration_cast<std::chrono::milliseconds>(TracerQueue::time_limit),
              [this, ticket = tracer_queue_.ticket()] {
                if (auto next = tracer_queue_.time_limit_passed(ticket)) {
                  logging::root().debug("the tracer's page took too long; the next tracking page goes ahead");
                  run_tracer_script(*next);
                }
              });
}

// ---- the page's messages --------------------------------------------------------------------------

bool NativeShell::shows_app_page(const std::string& label, std::string& shown) const {
  const NativeWindow* native = nullptr;
  std::string committed;
  {
    std::lock_guard lock(mutex_);
    if (const Window* window = find(label); window != nullptr && !window->closing) {
      native = window->native.get();
      committed = window->committed_address;
    }
  }
  if (native == nullptr) return false;
  std::string current = native->address();
  shown = bridge::is_app_url(committed) ? current : committed;
  return bridge::is_app_url(committed) && bridge::is_app_url(current);
}

void NativeShell::receive(const std::string& label, std::string_view message_json, Answer answer) {
  auto parsed = bridge::decode_bridge_message(message_json);
  if (!parsed) {
    answer(std::unexpected(parsed.error()));
    return;
  }
  // Whatever answers the message, the platform's reply is answered once.
  answer = at_most_once(std::move(answer), message_name(*parsed) + " answered twice: the page has the first answer");
  std::visit([&](auto&& request) { handle(label, request, std::move(answer)); }, *parsed);
}

void NativeShell::handle(const std::string& label, const bridge::CommandMessage& request, Answer answer) {
  logging::root().debug("command {} from window {}", request.name, label);
  if (!handler_) {
    answer(fail("command " + request.name + " not found"));
    return;
  }
  // A reply called again (a handler's branch that answers after another did) is dropped here,
  // on the calling thread, with a warning: it never reaches the main loop.
  bridge::CommandReply reply = at_most_once(
      bridge::CommandReply([this, answer = std::move(answer)](Result<nlohmann::json> result) mutable {
        Result<std::string> text = bridge::command_answer_json(result);
        // The page takes answers on the main thread only, and the last reference to the
        // platform's reply goes there too.
        loop_.on_main_loop([answer = std::move(answer), text = std::move(text)]() mutable { answer(std::move(text)); });
      }),
      "command " + request.name + " answered twice: only its first answer goes to the page");
  handler_(bridge::CommandCall{request.name, request.arguments, label}, std::move(reply));
}

void NativeShell::handle(const std::string& label, const bridge::SetSizeMessage& request, const Answer& answer) {
  NativeWindow* native = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (Window* window = find(label)) native = window->native.get();
  }
  if (native == nullptr) {
    answer(fail("window not found"));
    return;
  }
  logging::root().debug("window {} set to {} x {}", label, request.width, request.height);
  native->set_size(request.width, request.height);
  answer(std::string("null"));
}

void NativeShell::handle(const std::string& label, const bridge::InterceptCloseMessage& request, const Answer& answer) {
  {
    std::lock_guard lock(mutex_);
    if (Window* window = find(label)) window->intercept_close = request.enabled;
  }
  answer(std::string("null"));
}

void NativeShell::handle(const std::string& label, const bridge::CloseMessage&, const Answer& answer) {
  answer(std::string("null"));
  user_closed(label);
}

// ---- the end ------------------------------------------------------------------------------------------

// Main thread: ends the web processes of the open windows. They end by themselves once this
// process has gone, except one busy in a script that never yields (a tracking page that
// computes without end), which WebKit ends only about ten seconds later, a core busy
// meanwhile after the installer has quit.
void NativeShell::end_web_processes() {
  std::vector<NativeWindow*> windows;
  {
    std::lock_guard lock(mutex_);
    for (auto& [label, window] : windows_) windows.push_back(window.native.get());
  }
  for (NativeWindow* window : windows) window->end_web_process();
}

// Whether the end should wait for the tracer: it was given tracking addresses it has not all
// loaded yet, and it is moving. Its web process starts with the first address, so in a fast
// installation the page may quit before that process is up; its stages would then never
// reach the tracking server. A tracking page that has been loading for a second (a slow or
// a spinning one) does not hold the end up any longer.
bool NativeShell::tracer_still_tracking() {
  {
    std::lock_guard lock(mutex_);
    Window* tracer = find(bridge::tracer_window);
    if (tracer == nullptr || tracer->closing || !tracer->page_to_load.empty()) return false;
  }
  if (!tracer_queue_.busy() && tracer_queue_.waiting() == 0) return false;
  if (!tracer_page_loaded_) return true;
  return std::chrono::steady_clock::now() - tracer_script_ran_ < std::chrono::seconds(1);
}

// Main thread: ends the web processes once the tracer has loaded what it was given, or at
// the deadline, then says so.
void NativeShell::end_after_tracking(std::chrono::steady_clock::time_point deadline, std::function<void()> ended) {
  if (std::chrono::steady_clock::now() < deadline && tracer_still_tracking()) {
    loop_.after(std::chrono::milliseconds(50),
                [this, deadline, ended = std::move(ended)]() mutable { end_after_tracking(deadline, std::move(ended)); });
    return;
  }
  end_web_processes();
  ended();
}

void NativeShell::end_pages() {
  if (loop_.on_main_thread()) {
    end_web_processes();
    return;
  }
  constexpr auto tracking_grace = std::chrono::seconds(3);
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  loop_.on_main_loop([this, ended, deadline = std::chrono::steady_clock::now() + tracking_grace] {
    // Said once: a promise told twice would throw on the main loop.
    end_after_tracking(deadline, at_most_once(std::function<void()>([ended] { ended->set_value(); }),
                                              "the end of the pages was reported twice"));
  });
  (void)done.wait_for(tracking_grace + std::chrono::milliseconds(500));
}

// ---- the run -------------------------------------------------------------------------------------------

Result<int> NativeShell::run(std::function<Result<>()> setup) {
  backend_->run_loop([this, setup = std::move(setup)] {
    Result<> done;
    try {
      done = setup ? setup() : Result<>{};
    } catch (const std::exception& failure) {
      done = fail(failure.what());
    }
    if (!done) {
      setup_error_ = done.error();
      backend_->quit_loop();
    }
  });
  if (setup_error_) return std::unexpected(*setup_error_);
  return exit_code_.load();
}

void NativeShell::exit(int code) {
  if (ending_.exchange(true)) return;
  exit_code_.store(code);
  end_pages();
  // run() returns once the loop has ended; main then waits for the command tasks.
  if (loop_.on_main_thread()) {
    backend_->quit_loop();
  } else {
    loop_.on_main_loop([this] { backend_->quit_loop(); });
  }
  logging::root().flush();
  std::fflush(nullptr);
}

std::optional<int> NativeShell::exit_code() const {
  if (!ending_.load()) return std::nullopt;
  return exit_code_.load();
}

}  // namespace loftwise::shell

#include "shell/gtk/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <span>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/event_batcher.hpp"
#include "bridge/page_files.hpp"
#include "shell/locale_languages.hpp"
#include "shell/page_assets.hpp"
#include "shell/tracer_queue.hpp"
#include "util/logging.hpp"
#include "util/own_environment.hpp"

namespace loftwise::shell::gtk {
namespace {

// Runs a function on the main loop: at once when called there, else as soon as the loop
// gets to it. Work handed over from one thread runs in the order it was handed over.
void on_main_loop(std::function<void()> work) {
  auto* boxed = new std::function<void()>(std::move(work));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace

// One window: owned by the main thread; `view` and `window` are cleared before the widgets
// are destroyed, so that nothing queued for the window reaches a destroyed view.
struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool bridge = false;
  bool intercept_close = false;  // the page asked to be told of close requests
  bool closing = false;          // close_window was asked; the window counts as gone
  std::string page_to_load;      // the page it loads with its first script; empty once loading
  std::string committed_uri;     // the address of the page it shows, once committed
};

struct GtkShell::Impl {
  GtkShell* shell = nullptr;
  ShellOptions options;
  CommandHandler handler;

  mutable std::mutex mutex;  // guards windows' membership and flags
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows;
  std::unique_ptr<EventBatcher> events;  // the events waiting for the next frame

  std::function<Result<>()> setup;
  std::optional<Error> setup_error;
  // Set by the first exit(): the code run() returns; later calls change nothing.
  std::atomic<bool> ending{false};
  std::atomic<int> exit_code{0};

  // The tracer window's scripts, one navigation at a time (main thread only).
  TracerQueue tracer_queue;
  bool tracer_page_loaded = false;  // its own page has loaded: its web process is up
  std::chrono::steady_clock::time_point tracer_script_ran{};  // when the current script ran

  // ---- page files -------------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    auto file = page_file_response(uri, self->options.assets);
    if (!file) {
      logging::root().debug("no page file for {}", uri);
      auto path = app_asset_path(uri);
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path->c_str() : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(file->body.size()));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, file->content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : file->headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
  }

  // ---- windows ------------------------------------------------------------------------------

  Window* find(std::string_view label) {
    auto found = windows.find(label);
    return found == windows.end() ? nullptr : found->second.get();
  }

  // Main thread: forgets the window, then destroys its widgets.
  void destroy(std::string_view label) {
    GtkWidget* widget = nullptr;
    {
      std::lock_guard lock(mutex);
      auto found = windows.find(label);
      if (found == windows.end()) return;
      widget = found->second->window;
      found->second->view = nullptr;
      found->second->window = nullptr;
      windows.erase(found);
    }
    logging::root().debug("window {} closed", label);
    if (widget != nullptr) gtk_widget_destroy(widget);
  }

  struct SignalContext {
    Impl* impl;
    std::string label;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto* self = context->impl;
    {
      std::lock_guard lock(self->mutex);
      Window* window = self->find(context->label);
      if (window != nullptr && window->intercept_close && window->view != nullptr) {
        logging::root().debug("close request of window {} offered to its page", context->label);
        self->schedule_flush(self->events->add(std::span(&context->label, 1), close_requested_event, "null"));
        return TRUE;
      }
    }
    self->user_closed(context->label);
    return TRUE;
  }

  // The user closed a window whose page did not intercept it (or the page let it close).
  // Nothing is left to do without the main window, so that ends the process.
  void user_closed(const std::string& label) {
    destroy(label);
    if (label == main_window) {
      logging::root().info("the main window was closed");
      shell->exit(0);
    }
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_app_url(uri)) {
      logging::root().info("refused to load {} in the main window", uri != nullptr ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (context->label == tracer_window) context->impl->tracer_load_changed(event);
    if (event == WEBKIT_LOAD_STARTED) {
      // A new page must ask again to be told of close requests.
      std::lock_guard lock(context->impl->mutex);
      if (Window* window = context->impl->find(context->label)) window->intercept_close = false;
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      logging::root().debug("window {} shows {}", context->label, uri != nullptr ? uri : "");
      std::lock_guard lock(context->impl->mutex);
      if (Window* window = context->impl->find(context->label)) window->committed_uri = uri != nullptr ? uri : "";
    }
  }

  // ---- the tracer's navigations, in order ------------------------------------------------

  void run_tracer_script(const std::string& script) {
    WebKitWebView* view = nullptr;
    {
      std::lock_guard lock(mutex);
      if (Window* found = find(tracer_window); found != nullptr && !found->closing) view = found->view;
    }
    if (view == nullptr) return;
    evaluate(view, script);
    tracer_script_ran = std::chrono::steady_clock::now();
    struct Limit {
      Impl* impl;
      std::uint64_t ticket;
    };
    g_timeout_add_seconds_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(TracerQueue::time_limit.count()),
        [](gpointer data) -> gboolean {
          auto* limit = static_cast<Limit*>(data);
          if (auto next = limit->impl->tracer_queue.time_limit_passed(limit->ticket)) {
            logging::root().debug("the tracer's page took too long; the next tracking page goes ahead");
            limit->impl->run_tracer_script(*next);
          }
          return G_SOURCE_REMOVE;
        },
        new Limit{this, tracer_queue.ticket()}, [](gpointer data) { delete static_cast<Limit*>(data); });
  }

  void tracer_load_changed(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      tracer_queue.load_started();
    } else if (event == WEBKIT_LOAD_FINISHED) {
      tracer_page_loaded = true;
      if (auto next = tracer_queue.load_finished()) run_tracer_script(*next);
    }
  }

  // Whether the end should wait for the tracer: it was given tracking addresses it has not all
  // loaded yet, and it is moving. Its web process starts with the first address, so in a fast
  // installation the page may quit before that process is up; its stages would then never
  // reach the tracking server. A tracking page that has been loading for a second (a slow or
  // a spinning one) does not hold the end up any longer.
  bool tracer_still_tracking() {
    {
      std::lock_guard lock(mutex);
      Window* tracer = find(tracer_window);
      if (tracer == nullptr || tracer->closing || tracer->view == nullptr || !tracer->page_to_load.empty()) return false;
    }
    if (!tracer_queue.busy() && tracer_queue.waiting() == 0) return false;
    if (!tracer_page_loaded) return true;
    return std::chrono::steady_clock::now() - tracer_script_ran < std::chrono::seconds(1);
  }

  // Main thread: ends the web processes once the tracer has loaded what it was given, or at
  // the deadline, then says so.
  void end_after_tracking(std::chrono::steady_clock::time_point deadline, std::shared_ptr<std::promise<void>> ended) {
    if (std::chrono::steady_clock::now() < deadline && tracer_still_tracking()) {
      struct Later {
        Impl* impl;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<std::promise<void>> ended;
      };
      g_timeout_add_full(
          G_PRIORITY_DEFAULT, 50,
          [](gpointer data) -> gboolean {
            auto* later = static_cast<Later*>(data);
            later->impl->end_after_tracking(later->deadline, later->ended);
            return G_SOURCE_REMOVE;
          },
          new Later{this, deadline, std::move(ended)}, [](gpointer data) { delete static_cast<Later*>(data); });
      return;
    }
    end_web_processes();
    ended->set_value();
  }

  // A tracking page that cannot be loaded is not noticed; no error page is shown in its
  // place (its load would be taken for the next tracking page's).
  static gboolean on_tracer_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    logging::root().debug("the tracer could not load {}: {}", uri != nullptr ? uri : "", error != nullptr ? error->message : "");
    return TRUE;
  }

  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;  // ours, as the process ends
    logging::root().error("the page of window {} ended ({})", context->label,
                          reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
    std::lock_guard lock(context->impl->mutex);
    if (Window* window = context->impl->find(context->label)) window->intercept_close = false;
  }

  // ---- commands and window operations ---------------------------------------------------------

  // A reply to one message; answered on the main loop, at most once.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c) : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };

  static void answer(std::shared_ptr<PendingReply> pending, Result<std::string> result) {
    if (result) {
      JSCValue* value = jsc_value_new_from_json(pending->context, result->c_str());
      if (value == nullptr) {
        webkit_script_message_reply_return_error_message(pending->reply, "the command's answer is not JSON");
        return;
      }
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(pending->reply, result.error().text().c_str());
    }
  }

  // Whether the window shows the app's own page. The message signal carries no frame or
  // origin, so this is the check it allows: both the page the view has committed and the
  // address it is at now (which moves ahead to a page still loading) must be the app's.
  // A page of another origin that got into the view past the navigation policy and the
  // Content-Security-Policy still sees the handler, and is refused here.
  bool shows_app_page(const std::string& label, std::string& shown) {
    WebKitWebView* view = nullptr;
    std::string committed;
    {
      std::lock_guard lock(mutex);
      if (Window* window = find(label); window != nullptr && !window->closing) {
        view = window->view;
        committed = window->committed_uri;
      }
    }
    if (view == nullptr) return false;
    const char* current = webkit_web_view_get_uri(view);
    shown = current != nullptr ? current : "";
    if (!is_app_url(committed)) shown = committed;
    return is_app_url(committed) && current != nullptr && is_app_url(current);
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    auto* self = context->impl;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (std::string shown; !self->shows_app_page(context->label, shown)) {
      logging::root().info("refused a message from {} in window {}", shown, context->label);
      answer(pending, fail("only the installer's own page may call the installer"));
      return TRUE;
    }
    gchar* text = jsc_value_to_json(value, 0);
    auto parsed = decode_bridge_message(text != nullptr ? text : "");
    g_free(text);
    if (!parsed) {
      answer(pending, std::unexpected(parsed.error()));
      return TRUE;
    }
    std::visit([&](auto&& request) { self->handle(context->label, request, pending); }, *parsed);
    return TRUE;
  }

  void handle(const std::string& label, const CommandMessage& request, const std::shared_ptr<PendingReply>& pending) {
    logging::root().debug("command {} from window {}", request.name, label);
    if (!handler) {
      answer(pending, fail("command " + request.name + " not found"));
      return;
    }
    CommandReply reply = [pending](Result<nlohmann::json> result) mutable {
      Result<std::string> text = command_answer_json(result);
      // The last reference to the reply goes on the main loop too.
      on_main_loop([pending = std::move(pending), text = std::move(text)]() mutable { answer(std::move(pending), std::move(text)); });
    };
    handler(CommandCall{request.name, request.arguments, label}, std::move(reply));
  }

  void handle(const std::string& label, const SetSizeMessage& request, const std::shared_ptr<PendingReply>& pending) {
    GtkWidget* widget = nullptr;
    {
      std::lock_guard lock(mutex);
      if (Window* window = find(label)) widget = window->window;
    }
    if (widget == nullptr) {
      answer(pending, fail("window not found"));
      return;
    }
    logging::root().debug("window {} set to {} x {}", label, request.width, request.height);
    set_fixed_size(GTK_WINDOW(widget), request.width, request.height);
    answer(pending, std::string("null"));
  }

  void handle(const std::string& label, const InterceptCloseMessage& request, const std::shared_ptr<PendingReply>& pending) {
    {
      std::lock_guard lock(mutex);
      if (Window* window = find(label)) window->intercept_close = request.enabled;
    }
    answer(pending, std::string("null"));
  }

  void handle(const std::string& label, const CloseMessage&, const std::shared_ptr<PendingReply>& pending) {
    answer(pending, std::string("null"));
    user_closed(label);
  }

  // The user cannot resize the window, the page can: GTK stays resizable (a window that is
  // not can grow but never shrink) and min = max pins the size.
  static void set_fixed_size(GtkWindow* window, int width, int height) {
    GdkGeometry geometry{};
    geometry.min_width = geometry.max_width = width;
    geometry.min_height = geometry.max_height = height;
    gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(window, width, height);
  }

  // ---- events -------------------------------------------------------------------------------

  // Any thread: starts the timer of a flush that the batcher asked for.
  void schedule_flush(std::optional<std::chrono::milliseconds> delay) {
    if (!delay) return;
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay->count()),
        [](gpointer data) -> gboolean {
          static_cast<Impl*>(data)->flush();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }

  void flush() {
    for (const auto& delivery : events->take()) {
      WebKitWebView* view = nullptr;
      {
        std::lock_guard lock(mutex);
        if (Window* window = find(delivery.window); window != nullptr && !window->closing) view = window->view;
      }
      if (view == nullptr) continue;
      const char* uri = webkit_web_view_get_uri(view);
      if (uri == nullptr || !is_app_url(uri)) continue;  // app events are for the app's own pages only
      for (const auto& script : delivery.scripts) evaluate(view, script);
    }
  }

  static void evaluate(WebKitWebView* view, const std::string& script) {
    webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  // Main thread: ends the web processes of the open windows. They end by themselves once this
  // process has gone, except one busy in a script that never yields (a tracking page that
  // computes without end), which WebKit ends only about ten seconds later, a core busy
  // meanwhile after the installer has quit.
  void end_web_processes() {
    std::vector<WebKitWebView*> views;
    {
      std::lock_guard lock(mutex);
      for (auto& [label, window] : windows) {
        if (window->view != nullptr) views.push_back(window->view);
      }
    }
    for (WebKitWebView* view : views) webkit_web_view_terminate_web_process(view);
  }

  std::vector<std::unique_ptr<SignalContext>> contexts;  // live as long as the shell
  SignalContext* context_for(const std::string& label) {
    contexts.push_back(std::make_unique<SignalContext>(SignalContext{this, label}));
    return contexts.back().get();
  }
};

void show_message(std::string_view title, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  std::string message(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->shell = this; }

GtkShell::~GtkShell() = default;

namespace {

// The page is painted in software: compositing gives it nothing and costs first paint and
// about 60 MB. Painted that way, nothing in this process needs GL, yet GDK probes GLX when it
// opens the display, and WebKit opens an EGL display here only to find the render device it
// hands to the page's process; either loads the GL driver (Mesa's software one maps about
// 45 MB into each process). GDK_GL=disable spares the first; naming a render device spares
// the second, and nothing opens that device while compositing and the DMA-BUF renderer are
// off, so it is named only when both are. The user's own settings win; the programs we start
// get none of ours (util/own_environment.hpp).
void choose_software_rendering() {
  util::set_own_environment_variable("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
  util::set_own_environment_variable("WEBKIT_DISABLE_DMABUF_RENDERER", "1");
  util::set_own_environment_variable("GDK_GL", "disable");
  if (util::environment_switch_is_on("WEBKIT_DISABLE_COMPOSITING_MODE") &&
      util::environment_switch_is_on("WEBKIT_DISABLE_DMABUF_RENDERER")) {
    util::set_own_environment_variable("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null");
  }
}

}  // namespace

Result<std::unique_ptr<GtkShell>> GtkShell::create(ShellOptions options) {
  choose_software_rendering();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  auto impl = std::make_unique<Impl>();
  impl->options = std::move(options);
  if (!impl->options.assets) impl->options.assets = embedded_page_file;
  impl->events = std::make_unique<EventBatcher>(impl->options.frame);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The page speaks the language of the user's locale (navigator.language).
  if (auto languages = preferred_languages_from_environment(); !languages.empty()) {
    std::vector<const gchar*> list;
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }
  webkit_web_context_register_uri_scheme(context, std::string(app_scheme).c_str(), &Impl::serve, impl.get(), nullptr);
  // The pages are a few local files shown once: no memory or disk cache worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

void GtkShell::set_command_handler(CommandHandler handler) { impl_->handler = std::move(handler); }

Result<> GtkShell::open_window(const WindowOptions& options) {
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->find(options.label) != nullptr) return fail("a window labelled " + options.label + " exists");
  }
  // Other windows' scripts run as they come: one that arrived before the page would be lost.
  if (options.load_on_first_script && options.label != tracer_window) {
    return fail("only the tracer window can wait for its first script to load its page");
  }
  auto* context = impl_->context_for(options.label);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, impl_->options.page_console_to_stdout);
  // Nothing the pages do not use: no media, WebGL, WebRTC or storage, no back-forward cache
  // (a page is never left to come back to).
  webkit_settings_set_enable_media(settings, FALSE);
  webkit_settings_set_enable_webaudio(settings, FALSE);
  webkit_settings_set_enable_webgl(settings, FALSE);
  webkit_settings_set_enable_mediasource(settings, FALSE);
  webkit_settings_set_enable_encrypted_media(settings, FALSE);
  webkit_settings_set_enable_media_stream(settings, FALSE);
  webkit_settings_set_enable_webrtc(settings, FALSE);
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_html5_local_storage(settings, FALSE);
  webkit_settings_set_enable_html5_database(settings, FALSE);
  if (options.page_bridge) {
    // WebKitGTK does not answer prefers-reduced-motion from GTK's gtk-enable-animations, so
    // the page is told beside the media query (it reads both; WKWebView follows the Mac's own
    // setting).
    gboolean animations = TRUE;
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    if (!animations) {
      auto* script = webkit_user_script_new("window.__loftwise_reduced_motion=true;", WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                            WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(content, script);
      webkit_user_script_unref(script);
    }
    webkit_user_content_manager_register_script_message_handler_with_reply(content, std::string(message_handler_name).c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + std::string(message_handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&Impl::on_message), context);
  }
  // Every view has a web process of its own (never a related view): a page that hangs or is
  // taken over in one window cannot stall or reach the page of another.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (options.page_bridge) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&Impl::on_decide_policy), context);
    // No native context menu (reload and the like), and no files dropped onto the page.
    g_signal_connect(view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; }), nullptr);
    gtk_drag_dest_unset(GTK_WIDGET(view));
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(&Impl::on_load_changed), context);
  if (options.label == tracer_window) g_signal_connect(view, "load-failed", G_CALLBACK(&Impl::on_tracer_load_failed), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&Impl::on_web_process_terminated), context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (!options.user_resizable) Impl::set_fixed_size(GTK_WINDOW(window), options.width, options.height);
  if (options.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&Impl::on_delete), context);

  {
    std::lock_guard lock(impl_->mutex);
    auto record = std::make_unique<Window>();
    record->label = options.label;
    record->window = window;
    record->view = view;
    record->bridge = options.page_bridge;
    if (options.load_on_first_script) record->page_to_load = options.url;
    impl_->windows.emplace(options.label, std::move(record));
  }
  // A view that has loaded nothing has no web process yet.
  if (!options.load_on_first_script) webkit_web_view_load_uri(view, options.url.c_str());
  if (options.visible) {
    gtk_widget_show_all(window);
    gtk_window_present(GTK_WINDOW(window));
  }
  logging::root().debug("window {} created{}", options.label, options.visible ? "" : ", hidden");
  return {};
}

bool GtkShell::has_window(std::string_view label) const {
  std::lock_guard lock(impl_->mutex);
  auto found = impl_->windows.find(label);
  return found != impl_->windows.end() && !found->second->closing;
}

Result<int> GtkShell::run(std::function<Result<>()> setup) {
  impl_->setup = std::move(setup);
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer data) -> gboolean {
        auto* impl = static_cast<Impl*>(data);
        Result<> done;
        try {
          done = impl->setup ? impl->setup() : Result<>{};
        } catch (const std::exception& failure) {
          done = fail(failure.what());
        }
        if (!done) {
          impl->setup_error = done.error();
          gtk_main_quit();
        }
        return G_SOURCE_REMOVE;
      },
      impl_.get(), nullptr);
  gtk_main();
  if (impl_->setup_error) return std::unexpected(*impl_->setup_error);
  return impl_->exit_code.load();
}

Result<> GtkShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(impl_->mutex);
  std::vector<std::string> labels;
  for (auto& [label, window] : impl_->windows) {
    if (!window->closing && window->view != nullptr) labels.push_back(label);
  }
  if (labels.empty()) return fail("no window to send the event to");
  impl_->schedule_flush(impl_->events->add(labels, event, payload_json));
  return {};
}

Result<> GtkShell::run_script(std::string_view window, std::string script) {
  {
    std::lock_guard lock(impl_->mutex);
    Window* found = impl_->find(window);
    if (found == nullptr || found->closing) return fail("window not found");
  }
  on_main_loop([impl = impl_.get(), label = std::string(window), script = std::move(script)] {
    WebKitWebView* view = nullptr;
    std::string page_to_load;
    {
      std::lock_guard lock(impl->mutex);
      if (Window* found = impl->find(label); found != nullptr && !found->closing) {
        view = found->view;
        page_to_load = std::exchange(found->page_to_load, {});
      }
    }
    if (view == nullptr) return;
    // The first script of a window opened without its page: the page (and its web process)
    // starts now; the tracer's queue, busy until that load has finished, holds the script.
    if (!page_to_load.empty()) {
      logging::root().debug("window {} loads its page for its first script", label);
      webkit_web_view_load_uri(view, page_to_load.c_str());
    }
    // The tracer's scripts navigate it; each waits for the page the one before opened.
    if (label == tracer_window) {
      if (auto now = impl->tracer_queue.post(std::move(script))) impl->run_tracer_script(*now);
      return;
    }
    Impl::evaluate(view, script);
  });
  return {};
}

Result<> GtkShell::close_window(std::string_view window) {
  {
    std::lock_guard lock(impl_->mutex);
    Window* found = impl_->find(window);
    if (found == nullptr || found->closing) return fail("window not found");
    found->closing = true;
    impl_->events->forget(window);
  }
  on_main_loop([impl = impl_.get(), label = std::string(window)] { impl->destroy(label); });
  return {};
}

void GtkShell::exit(int code) {
  if (impl_->ending.exchange(true)) return;
  impl_->exit_code.store(code);
  // From another thread (quit_app's task), the tracer may first load the tracking pages it
  // was given, for up to three seconds; then the web processes go, on the main loop. A loop
  // that does not get to it in time does not hold up the end.
  if (g_main_context_is_owner(g_main_context_default())) {
    impl_->end_web_processes();
    gtk_main_quit();
  } else {
    constexpr auto tracking_grace = std::chrono::seconds(3);
    auto ended = std::make_shared<std::promise<void>>();
    auto done = ended->get_future();
    on_main_loop([impl = impl_.get(), ended, deadline = std::chrono::steady_clock::now() + tracking_grace] {
      impl->end_after_tracking(deadline, ended);
    });
    (void)done.wait_for(tracking_grace + std::chrono::milliseconds(500));
    // run() returns once the loop has ended; main then waits for the command tasks.
    on_main_loop([] { gtk_main_quit(); });
  }
  logging::root().flush();
  std::fflush(nullptr);
}

}  // namespace loftwise::shell::gtk

// The Linux half of the window shell (shell/native_shell.hpp): GTK 3 windows with WebKitGTK 4.1
// web views, GTK's main loop, and NativeShell::create and show_message for this platform.
//
// - Pages are served from the app's own scheme (loftwise://app/...), with a
//   Content-Security-Policy; the main window refuses every navigation and frame load
//   outside that origin.
// - A window opened with `page_bridge` gets the script message handler "loftwise": the
//   page's postMessage({cmd, args}) returns a Promise of the command's JSON value (or
//   rejects with the error text); {shell: ...} messages are the page's window operations.
//   Other windows have no handler at all.
// - Every GTK and WebKit call happens on the main thread.
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <utility>
#include <vector>

#include "bridge/bridge.hpp"
#include "bridge/page_files.hpp"
#include "shell/locale_languages.hpp"
#include "shell/native_shell.hpp"
#include "shell/page_assets.hpp"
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

// GTK's main loop, the half of the backend that has no windows.
class MainLoop : public NativeBackend {
 public:
  void on_main_loop(std::function<void()> work) override { gtk::on_main_loop(std::move(work)); }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    auto* boxed = new std::function<void()>(std::move(work));
    auto run = [](gpointer data) -> gboolean {
      (*static_cast<std::function<void()>*>(data))();
      return G_SOURCE_REMOVE;
    };
    auto release = [](gpointer data) { delete static_cast<std::function<void()>*>(data); };
    // Whole seconds (the tracer's time limit) need no precision: GLib groups such timers
    // into fewer wake-ups.
    if (delay >= std::chrono::seconds(1) && delay % std::chrono::seconds(1) == std::chrono::milliseconds(0)) {
      auto seconds = std::chrono::duration_cast<std::chrono::seconds>(delay);
      g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(seconds.count()), run, boxed, release);
    } else {
      g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()), run, boxed, release);
    }
  }

  bool on_main_thread() const override { return g_main_context_is_owner(g_main_context_default()); }

  void run_loop(std::function<void()> first) override {
    auto* boxed = new std::function<void()>(std::move(first));
    // Ahead of anything else the loop has to do, and once it runs.
    g_idle_add_full(
        G_PRIORITY_HIGH,
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    gtk_main();
  }

  void quit_loop() override { gtk_main_quit(); }
};

// The user cannot resize the window, the page can: GTK stays resizable (a window that is
// not can grow but never shrink) and min = max pins the size.
void set_fixed_size(GtkWindow* window, int width, int height) {
  GdkGeometry geometry{};
  geometry.min_width = geometry.max_width = width;
  geometry.min_height = geometry.max_height = height;
  gtk_window_set_geometry_hints(window, nullptr, &geometry, static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
  gtk_window_resize(window, width, height);
}

// One GTK window with its web view.
class WebWindow final : public NativeWindow {
 public:
  WebWindow(GtkWidget* window, WebKitWebView* view) : window_(window), view_(view) {}

  void load(const std::string& url) override { webkit_web_view_load_uri(view_, url.c_str()); }

  void evaluate(const std::string& script) override {
    webkit_web_view_evaluate_javascript(view_, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }

  std::string address() const override {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr ? uri : "";
  }

  void show() override {
    gtk_widget_show_all(window_);
    gtk_window_present(GTK_WINDOW(window_));
  }

  void set_size(int width, int height) override { set_fixed_size(GTK_WINDOW(window_), width, height); }

  void destroy() override { gtk_widget_destroy(window_); }

  void end_web_process() override { webkit_web_view_terminate_web_process(view_); }

 private:
  GtkWidget* window_;
  WebKitWebView* view_;
};

}  // namespace

// GTK windows with WebKitGTK views, and the app's URL scheme that serves their pages.
class GtkBackend final : public MainLoop {
 public:
  explicit GtkBackend(ShellOptions options) : shell_options(std::move(options)) {}

  void attach(NativeShell& owner) override { shell = &owner; }
  Result<std::unique_ptr<NativeWindow>> make_window(const WindowOptions& options) override;
  bool loads_page_with_first_script() const override { return true; }

  ShellOptions shell_options;
  NativeShell* shell = nullptr;  // the shell that owns this backend

  // ---- page files -------------------------------------------------------------------------

  static void serve(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<GtkBackend*>(data);
    std::string_view uri = webkit_uri_scheme_request_get_uri(request);
    auto file = bridge::page_file_response(uri, self->shell_options.assets);
    if (!file) {
      logging::root().debug("no page file for {}", uri);
      auto path = bridge::app_asset_path(uri);
      GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path->c_str() : "");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    GInputStream* stream =
        g_memory_input_stream_new_from_data(file->body.data(), static_cast<gssize>(file->body.size()), nullptr);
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

  struct SignalContext {
    GtkBackend* native;
    std::string label;
  };

  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    if (!context->native->shell->offer_close_to_page(context->label)) context->native->shell->user_closed(context->label);
    return TRUE;
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !bridge::is_app_url(uri)) {
      logging::root().info("refused to load {} in the main window", uri != nullptr ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  // The tracer loads the vendor's tracking pages, which come from the network: they may show
  // themselves, nothing more. No new window, no navigation but to web pages (or the app's
  // own blank page), and no download: an answer the view would not show, or one marked as an
  // attachment, is dropped before anything of it is saved.
  static gboolean on_tracer_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                          gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
      if (webkit_response_policy_decision_is_mime_type_supported(response_decision) && !is_attachment(response)) return FALSE;
      const char* uri = webkit_uri_response_get_uri(response);
      logging::root().info("refused to save {} from the tracer", uri != nullptr ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || uri == nullptr || !is_tracer_destination(uri)) {
      logging::root().info("refused to load {} in the tracer", uri != nullptr ? uri : "");
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (headers == nullptr) return false;
    const char* disposition = soup_message_headers_get_one(headers, "Content-Disposition");
    if (disposition == nullptr) return false;
    while (*disposition == ' ' || *disposition == '\t') ++disposition;
    return g_ascii_strncasecmp(disposition, "attachment", 10) == 0;
  }

  static bool is_tracer_destination(std::string_view uri) {
    auto starts = [&](std::string_view prefix) {
      return uri.size() >= prefix.size() && g_ascii_strncasecmp(uri.data(), prefix.data(), prefix.size()) == 0;
    };
    return starts("http://") || starts("https://") || uri == "about:blank" || bridge::is_app_url(uri);
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    NativeShell& shell = *context->native->shell;
    if (event == WEBKIT_LOAD_STARTED) {
      shell.page_load_started(context->label);
    } else if (event == WEBKIT_LOAD_COMMITTED) {
      const char* uri = webkit_web_view_get_uri(view);
      shell.page_committed(context->label, uri != nullptr ? uri : "");
    } else if (event == WEBKIT_LOAD_FINISHED) {
      // Also after a failed load: WebKit ends every load with this event.
      shell.page_load_ended(context->label);
    }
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
    context->native->shell->page_process_ended(context->label, reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended");
  }

  // ---- commands and window operations ---------------------------------------------------------

  // A reply to one message; answered on the main loop, at most once.
  struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
        : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
    ~PendingReply() {
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    }
  };

  static void answer(const std::shared_ptr<PendingReply>& pending, const Result<std::string>& result) {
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

  // The message signal carries no frame or origin: the glue's check of the pages the view
  // shows is what it allows. A page of another origin that got into the view past the
  // navigation policy and the Content-Security-Policy still sees the handler, and is refused
  // here.
  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
    auto* context = static_cast<SignalContext*>(data);
    NativeShell& shell = *context->native->shell;
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    if (std::string shown; !shell.shows_app_page(context->label, shown)) {
      logging::root().info("refused a message from {} in window {}", shown, context->label);
      answer(pending, fail("only the installer's own page may call the installer"));
      return TRUE;
    }
    gchar* text = jsc_value_to_json(value, 0);
    std::string message = text != nullptr ? text : "";
    g_free(text);
    shell.receive(context->label, message, [pending](Result<std::string> result) { answer(pending, result); });
    return TRUE;
  }

  std::vector<std::unique_ptr<SignalContext>> contexts;  // live as long as the shell
  SignalContext* context_for(const std::string& label) {
    contexts.push_back(std::make_unique<SignalContext>(SignalContext{this, label}));
    return contexts.back().get();
  }
};

}  // namespace loftwise::shell::gtk

namespace loftwise::shell {

void show_message(std::string_view title, std::string_view text) {
  if (!gtk_init_check(nullptr, nullptr)) return;
  std::string message(text);
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), std::string(title).c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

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

Result<std::unique_ptr<NativeShell>> NativeShell::create(ShellOptions options) {
  choose_software_rendering();
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open a display");
  if (!options.assets) options.assets = embedded_page_file;
  auto native = std::make_unique<gtk::GtkBackend>(options);
  WebKitWebContext* context = webkit_web_context_get_default();
  // The page speaks the language of the user's locale (navigator.language).
  if (auto languages = preferred_languages_from_environment(); !languages.empty()) {
    std::vector<const gchar*> list;
    list.reserve(languages.size() + 1);
    for (const auto& language : languages) list.push_back(language.c_str());
    list.push_back(nullptr);
    webkit_web_context_set_preferred_languages(context, list.data());
  }
  webkit_web_context_register_uri_scheme(context, std::string(bridge::app_scheme).c_str(), &gtk::GtkBackend::serve, native.get(),
                                         nullptr);
  // The pages are a few local files shown once: no memory or disk cache worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  return std::make_unique<NativeShell>(std::move(native), options);
}

}  // namespace loftwise::shell

namespace loftwise::shell::gtk {

Result<std::unique_ptr<NativeWindow>> GtkBackend::make_window(const WindowOptions& options) {
  auto* context = context_for(options.label);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, shell_options.debug_pages);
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
    webkit_user_content_manager_register_script_message_handler_with_reply(
        content, std::string(bridge::message_handler_name).c_str(), nullptr);
    std::string signal = "script-message-with-reply-received::" + std::string(bridge::message_handler_name);
    g_signal_connect(content, signal.c_str(), G_CALLBACK(&GtkBackend::on_message), context);
  }
  // Every view has a web process of its own (never a related view): a page that hangs or is
  // taken over in one window cannot stall or reach the page of another.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                            "user-content-manager", content, "settings", settings, nullptr));
  g_object_unref(content);
  g_object_unref(settings);
  if (options.page_bridge) {
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), context);
    // No native context menu (reload and the like), and no files dropped onto the page.
    g_signal_connect(view, "context-menu",
                     G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
    gtk_drag_dest_unset(GTK_WIDGET(view));
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), context);
  if (options.label == bridge::tracer_window) {
    g_signal_connect(view, "load-failed", G_CALLBACK(&GtkBackend::on_tracer_load_failed), nullptr);
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkBackend::on_tracer_decide_policy), nullptr);
  }
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(&GtkBackend::on_web_process_terminated), context);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (!options.user_resizable) set_fixed_size(GTK_WINDOW(window), options.width, options.height);
  if (options.centred) gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "delete-event", G_CALLBACK(&GtkBackend::on_delete), context);

  return std::make_unique<WebWindow>(window, view);
}

}  // namespace loftwise::shell::gtk

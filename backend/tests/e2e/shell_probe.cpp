// A probe of the GTK shell's security for test_gui_shell_security.sh: the real shell with a
// main window whose page (served from the app's scheme like the real one) tries every way
// out (a frame, a fetch and an image of another origin, a popup, navigating away), and a
// second window without a message handler that shows a page of another origin, which must
// receive no app events. The page reports what happened through commands; this program
// prints each report as "report NAME=VALUE".
//
// Then the main window is moved to a page of another origin, as if a navigation had got past
// the navigation policy (its decide-policy handlers are blocked for this): that page still
// sees the handler and calls a command, and tells by the address it goes to next how its call
// was answered. The program prints "elsewhere settled=ANSWER" and "done".
//
//   loftwise_shell_probe PORT    (PORT: a loopback HTTP server that logs every request)
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include "shell/native_shell.hpp"

namespace {

using namespace loftwise;

constexpr std::string_view page_html = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>probe</title><script src="/probe.js" defer></script></head>
<body><p>probe</p></body></html>)";

constexpr std::string_view page_script = R"(
var base = "http://127.0.0.1:" + new URLSearchParams(location.search).get("port");
var bridge = window.webkit.messageHandlers.loftwise;
var received = [];
window.__loftwise_receive = function (batch) { for (var i = 0; i < batch.length; i += 2) received.push(batch[i]); };
function report(name, value) { return bridge.postMessage({cmd: "report", args: {name: name, value: String(value)}}); }

var frame = document.createElement("iframe");
frame.src = base + "/frame";
document.body.appendChild(frame);
var dataFrame = document.createElement("iframe");
dataFrame.src = "data:text/html,<script>top.postMessage('x','*')</script>";
document.body.appendChild(dataFrame);
fetch(base + "/fetch").then(function () { report("fetch", "loaded"); }, function () { report("fetch", "blocked"); });
var image = new Image();
image.onload = function () { report("image", "loaded"); };
image.onerror = function () { report("image", "blocked"); };
image.src = base + "/image";
var popup = null;
try { popup = window.open(base + "/popup"); } catch (e) {}
report("popup", popup ? "opened" : "refused");
bridge.postMessage({cmd: "bogus", args: {}}).then(function () { report("unknown_command", "answered"); },
  function (error) { report("unknown_command", error instanceof Error ? error.message : error); });
bridge.postMessage({shell: "maximize"}).then(function () { report("unknown_operation", "answered"); },
  function (error) { report("unknown_operation", error instanceof Error ? error.message : error); });
bridge.postMessage({cmd: "ready", args: {}});

// The backend sends events once the second window shows its remote page; then try to
// navigate the main window away.
function finish() {
  report("events", received.join(","));
  location.href = base + "/navigate";
  setTimeout(function () {
    report("location", location.href).then(function () { bridge.postMessage({cmd: "done", args: {}}); });
  }, 1500);
}
var waited = 0;
var timer = setInterval(function () {
  waited += 100;
  if (received.indexOf("install_finished") >= 0 || waited > 8000) { clearInterval(timer); finish(); }
}, 100);
)";

// The main window's view: the one visible top-level window holds it.
WebKitWebView* main_view() {
  WebKitWebView* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* item = windows; item != nullptr; item = item->next) {
    GtkWidget* window = GTK_WIDGET(item->data);
    GtkWidget* child = GTK_IS_BIN(window) ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
    if (gtk_widget_get_visible(window) && child != nullptr && WEBKIT_IS_WEB_VIEW(child)) found = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return found;
}

// The page elsewhere ends by going to /settled?ANSWER (percent-encoded): print the answer and end.
void on_elsewhere_load(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  std::string uri = webkit_web_view_get_uri(view);
  auto settled = uri.find("/settled?");
  if (settled == std::string::npos) return;
  gchar* answer = g_uri_unescape_string(uri.substr(settled + 9).c_str(), nullptr);
  std::printf("elsewhere settled=%s\ndone\n", answer != nullptr ? answer : "");
  std::fflush(stdout);
  std::_Exit(0);
}

// Moves the main window to a page of another origin past its navigation policy.
void leave_for_elsewhere(const std::string& port) {
  WebKitWebView* view = main_view();
  if (view == nullptr) {
    std::printf("no main view\n");
    std::_Exit(2);
  }
  // (g_signal_handlers_block_matched wants a function or data to match; the shell's are its own.)
  guint decide_policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
  auto unblocked = static_cast<GSignalMatchType>(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_UNBLOCKED);
  while (gulong handler = g_signal_handler_find(view, unblocked, decide_policy, 0, nullptr, nullptr, nullptr)) {
    g_signal_handler_block(view, handler);
  }
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_elsewhere_load), nullptr);
  std::string elsewhere = "http://127.0.0.1:" + port + "/elsewhere.html";
  webkit_web_view_load_uri(view, elsewhere.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string port = argv[1];
  shell::ShellOptions options;
  options.assets = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "/index.html") return page_html;
    if (path == "/probe.js") return page_script;
    return std::nullopt;
  };
  auto created = shell::NativeShell::create(std::move(options));
  if (!created) return 2;
  auto& window_shell = **created;

  window_shell.set_command_handler([&](const bridge::CommandCall& call, bridge::CommandReply reply) {
    if (call.name == "report") {
      std::printf("report %s=%s\n", call.arguments.value("name", "").c_str(), call.arguments.value("value", "").c_str());
      std::fflush(stdout);
      reply(nullptr);
    } else if (call.name == "ready") {
      reply(nullptr);
      (void)window_shell.open_window({.label = "TRACER_WINDOW",
                                      .title = "remote",
                                      .url = "http://127.0.0.1:" + port + "/remote.html",
                                      .visible = false,
                                      .centred = false});
      std::thread([&window_shell] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the remote page has loaded
        for (int index = 0; index < 3; ++index) {
          (void)window_shell.emit("install_state_changed",
                                  R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
        }
        (void)window_shell.emit("install_finished", R"({"error":false,"message":null})");
      }).detach();
    } else if (call.name == "done") {
      reply(nullptr);
      std::printf("leaving\n");
      std::fflush(stdout);
      leave_for_elsewhere(port);  // commands are handled on the main loop
    } else {
      reply(fail("command " + call.name + " not found"));
    }
  });

  auto opened = window_shell.open_window({.label = "main",
                                          .title = "probe",
                                          .url = "loftwise://app/index.html?port=" + port,
                                          .width = 586,
                                          .height = 380,
                                          .visible = true,
                                          .centred = true,
                                          .user_resizable = false,
                                          .page_bridge = true});
  if (!opened) return 2;
  // A probe that nobody drives ends after 30 s; one that ends earlier stops this wait.
  std::jthread timeout([&window_shell](std::stop_token stop) {
    std::mutex lock;
    std::condition_variable_any never;
    std::unique_lock held(lock);
    never.wait_for(held, stop, std::chrono::seconds(30), [] { return false; });
    if (stop.stop_requested()) return;
    std::printf("timeout\n");
    window_shell.exit(3);
  });
  auto ran = window_shell.run({});
  return ran ? *ran : 2;
}

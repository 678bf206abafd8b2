// A probe of the GTK shell's security for test_gui_shell_security.sh: the real shell with a
// main window whose page (served from the app's scheme like the real one) tries every way
// out (a frame, a fetch and an image of another origin, a popup, navigating away), and a
// second window without a message handler that shows a page of another origin, which must
// receive no app events. The page reports what happened through commands; this program
// prints each report as "report NAME=VALUE" and ends with "done".
//
//   loftwise_shell_probe PORT    (PORT: a loopback HTTP server that logs every request)
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include "shell/gtk/gtk_shell.hpp"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string port = argv[1];
  shell::gtk::ShellOptions options;
  options.assets = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "/index.html") return page_html;
    if (path == "/probe.js") return page_script;
    return std::nullopt;
  };
  auto created = shell::gtk::GtkShell::create(std::move(options));
  if (!created) return 2;
  auto& gtk_shell = **created;

  gtk_shell.set_command_handler([&](const CommandCall& call, CommandReply reply) {
    if (call.name == "report") {
      std::printf("report %s=%s\n", call.arguments.value("name", "").c_str(), call.arguments.value("value", "").c_str());
      std::fflush(stdout);
      reply(nullptr);
    } else if (call.name == "ready") {
      reply(nullptr);
      (void)gtk_shell.open_window({.label = "TRACER_WINDOW", .title = "remote", .url = "http://127.0.0.1:" + port + "/remote.html",
                                   .visible = false, .centred = false, .share_process_with = {}});
      std::thread([&gtk_shell] {
        std::this_thread::sleep_for(std::chrono::milliseconds(2000));  // the remote page has loaded
        for (int index = 0; index < 3; ++index) {
          (void)gtk_shell.emit("install_state_changed", R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
        }
        (void)gtk_shell.emit("install_finished", R"({"error":false,"message":null})");
      }).detach();
    } else if (call.name == "done") {
      reply(nullptr);
      std::printf("done\n");
      gtk_shell.exit(0);
    } else {
      reply(fail("command " + call.name + " not found"));
    }
  });

  auto opened = gtk_shell.open_window({.label = "main", .title = "probe", .url = "loftwise://app/index.html?port=" + port,
                                       .width = 586, .height = 380, .visible = true, .centred = true,
                                       .user_resizable = false, .page_bridge = true, .share_process_with = {}});
  if (!opened) return 2;
  std::thread([&gtk_shell] {
    std::this_thread::sleep_for(std::chrono::seconds(30));
    std::printf("timeout\n");
    gtk_shell.exit(3);
  }).detach();
  (void)gtk_shell.run({});
  return 2;
}

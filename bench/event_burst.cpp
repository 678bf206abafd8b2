// Measures what a burst of events costs the window shell: the real GTK shell with a main
// window (message handler) and a hidden second window, both showing a small page that checks
// the order of what it receives. A thread emits N events as fast as it can; the page reports
// when it has them all. Prints one JSON line: events, in order, seconds, and the CPU seconds
// of this process and of its web processes, measured from the first event until all
// processes are quiet again.
//
//   loftwise_event_burst [--per-event] [--events N]
//
// --per-event evaluates one script per event (the costly way the batching replaces).
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "shell/native_shell.hpp"

namespace {

using namespace loftwise;

constexpr std::string_view page_html = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>burst</title><script src="/burst.js"></script></head>
<body><p id="count">0</p></body></html>)";

constexpr std::string_view page_script = R"(
var expected = 0, inOrder = true, total = -1, reported = false;
var bridge = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.loftwise;
window.__loftwise_receive = function (batch) {
  for (var i = 0; i + 1 < batch.length; i += 2) {
    var payload = JSON.parse(batch[i + 1]);
    if (batch[i] !== "install_state_changed") continue;
    if (payload.seq !== expected) inOrder = false;
    expected = payload.seq + 1;
    total = payload.total;
  }
  if (bridge && !reported && expected === total) {
    reported = true;
    document.getElementById("count").textContent = String(expected);
    bridge.postMessage({cmd: "done", args: {received: String(expected), in_order: String(inOrder)}});
  }
};
if (bridge) addEventListener("load", function () { bridge.postMessage({cmd: "ready", args: {}}); });
)";

// CPU seconds (user + system) of a process, from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  auto end = text.rfind(')');
  if (end == std::string::npos) return 0;
  std::istringstream fields(text.substr(end + 2));
  std::string field;
  double ticks = 0;
  for (int index = 3; fields >> field; ++index) {
    if (index == 14 || index == 15) ticks += std::stod(field);
    if (index == 15) break;
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// This process and every process it started (the web and network processes).
double cpu_of_family() {
  double total = cpu_seconds(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    auto end = text.rfind(')');
    if (end == std::string::npos) continue;
    std::istringstream fields(text.substr(end + 2));
    std::string state;
    pid_t parent = 0;
    fields >> state >> parent;
    if (parent == ::getpid()) total += cpu_seconds(std::stoi(name));
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  bool per_event = false;
  int count = 20000;
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    if (argument == "--per-event") per_event = true;
    else if (argument == "--events" && index + 1 < argc) count = std::stoi(argv[++index]);
  }

  shell::ShellOptions options;
  options.frame = per_event ? std::chrono::milliseconds(0) : std::chrono::milliseconds(16);
  options.assets = [](std::string_view path) -> std::optional<std::string_view> {
    if (path == "/index.html") return page_html;
    if (path == "/burst.js") return page_script;
    return std::nullopt;
  };
  auto created = shell::NativeShell::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "event_burst: %s\n", created.error().text().c_str());
    return 1;
  }
  auto& window_shell = **created;

  std::chrono::steady_clock::time_point started;
  double cpu_before = 0;
  std::thread emitter;
  window_shell.set_command_handler([&](const bridge::CommandCall& call, bridge::CommandReply reply) {
    if (call.name == "ready") {
      reply(nullptr);
      // Let both pages settle before measuring.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      cpu_before = cpu_of_family();
      started = std::chrono::steady_clock::now();
      emitter = std::thread([&window_shell, count] {
        for (int seq = 0; seq < count; ++seq) {
          (void)window_shell.emit("install_state_changed", R"({"state":"Downloading","role":"installer","progress":)" +
                                                               std::to_string(seq * 100.0 / count) +
                                                               R"(,"total_bytes":1048576,"seq":)" + std::to_string(seq) +
                                                               R"(,"total":)" + std::to_string(count) + "}");
        }
      });
      return;
    }
    if (call.name == "done") {
      double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
      reply(nullptr);
      std::string received = call.arguments.value("received", "");
      std::string in_order = call.arguments.value("in_order", "");
      // Wait until every process is quiet (the hidden window's page may still be working).
      double cpu_after = cpu_of_family();
      for (int round = 0; round < 100; ++round) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        double now = cpu_of_family();
        bool quiet = now - cpu_after < 0.02;
        cpu_after = now;
        if (quiet) break;
      }
      std::printf("{\"mode\":\"%s\",\"events\":%s,\"in_order\":%s,\"seconds\":%.3f,\"cpu_seconds\":%.3f}\n",
                  per_event ? "per-event" : "batched", received.c_str(), in_order.c_str(), seconds, cpu_after - cpu_before);
      window_shell.exit(0);
      return;
    }
    reply(fail("command " + call.name + " not found"));
  });

  auto opened = window_shell.open_window({.label = "main",
                                          .title = "event burst",
                                          .url = "loftwise://app/index.html",
                                          .width = 586,
                                          .height = 380,
                                          .visible = true,
                                          .centred = true,
                                          .user_resizable = false,
                                          .page_bridge = true});
  if (!opened) return 1;
  auto run = window_shell.run([&]() -> Result<> {
    return window_shell.open_window(
        {.label = "TRACER_WINDOW", .title = "hidden", .url = "loftwise://app/index.html", .visible = false, .centred = false});
  });
  // The emitter has sent every event by the time the page reports them all.
  if (emitter.joinable()) emitter.join();
  if (!run) {
    std::fprintf(stderr, "event_burst: %s\n", run.error().text().c_str());
    return 1;
  }
  return *run;
}

// The built page in the real GTK shell, with a backend played from standard input, for the
// screenshot gallery (scripts/gallery): every view of the page can be shown on demand, in
// any theme and language, without an installation having to reach it.
//
//   loftwise_page_probe DIST_DIR
//
// Serves DIST_DIR (a built page) in a main window as the installer does. The page's commands
// are answered as the real backend would (init without a tracking override; install, log,
// tracking and extra information with null; quit_app is only reported, so the window stays)
// and each is printed as "command NAME ARGS_JSON". Lines on standard input:
//   emit NAME PAYLOAD_JSON   sends an event to the page
//   quit                     ends the program
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "shell/native_shell.hpp"

namespace {

using namespace loftwise;

std::map<std::string, std::string, std::less<>> read_folder(const std::filesystem::path& root) {
  std::map<std::string, std::string, std::less<>> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream file(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    files["/" + entry.path().lexically_relative(root).generic_string()] = bytes.str();
  }
  return files;
}

void print_line(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: loftwise_page_probe DIST_DIR\n");
    return 2;
  }
  static const auto files = read_folder(argv[1]);
  shell::ShellOptions options;
  options.assets = [](std::string_view path) -> std::optional<std::string_view> {
    auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return std::string_view(found->second);
  };
  auto created = shell::NativeShell::create(std::move(options));
  if (!created) {
    std::fprintf(stderr, "%s\n", created.error().text().c_str());
    return 2;
  }
  auto& window_shell = **created;
  window_shell.set_command_handler([](const bridge::CommandCall& call, bridge::CommandReply reply) {
    print_line("command " + call.name + " " + call.arguments.dump());
    if (call.name == "init") {
      reply(nlohmann::json(R"({"env":{"traceURL":""}})"));
    } else {
      reply(nullptr);
    }
  });
  auto opened = window_shell.open_window({.label = "main",
                                          .title = "Sonvera Stream Recorder",
                                          .url = "loftwise://app/index.html",
                                          .width = 586,
                                          .height = 380,
                                          .visible = true,
                                          .centred = true,
                                          .user_resizable = false,
                                          .page_bridge = true});
  if (!opened) return 2;
  // Standard input's "quit" (or its end) ends the loop. The reader stays detached: a read
  // of standard input cannot be stopped, and the loop may also end by a closed window.
  std::thread([&window_shell] {
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "quit") break;
      if (line.starts_with("emit ")) {
        auto rest = line.substr(5);
        auto space = rest.find(' ');
        if (space == std::string::npos) continue;
        (void)window_shell.emit(rest.substr(0, space), rest.substr(space + 1));
      }
    }
    window_shell.exit(0);
  }).detach();
  auto ran = window_shell.run({});
  return ran ? *ran : 2;
}

#include "core/page_commands.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "util/dirs.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise {

std::string init_installer() {
  const char* value = std::getenv("TRACE_URL");
  std::string trace_url = value != nullptr && util::is_valid_utf8(value) ? value : "";
  logging::root().info("start init installer app, {}", trace_url);
  nlohmann::ordered_json answer;
  answer["env"]["traceURL"] = trace_url;
  return answer.dump();
}

void log_from_page(std::string_view message) { logging::root().info("{}", message); }

void post_state_to_tracer(shell::Shell& shell, std::string_view url) {
  logging::root().info("postStateToTracker {}", url);
  (void)shell.run_script(shell::tracer_window, "window.location.replace(" + script_string_literal(url) + ");");
}

void write_extra_app_info(std::string_view name, std::string_view info) {
  if (info.empty()) return;
  logging::root().info("write_extra_app_info {}", info);
  // The name picks the product's folder; one that walks elsewhere gets nothing written.
  if (!util::is_single_folder_name(name)) return;
  auto directory = util::get_appdata_dir(name);
  if (!directory) return;
  // Opening for writing never creates the folder, so a product that was never installed
  // gets no file and no folder.
  std::ofstream file(*directory / "app-extra-info.json", std::ios::binary | std::ios::trunc);
  if (file) file.write(info.data(), static_cast<std::streamsize>(info.size()));
}

void quit_app(shell::Shell& shell) {
  logging::root().info("quit app");
  if (!shell.close_window(shell::main_window)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  shell.exit(0);
}

std::string script_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (std::size_t index = 0; index < text.size(); ++index) {
    unsigned char byte = static_cast<unsigned char>(text[index]);
    switch (byte) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '\n': literal += "\\n"; break;
      case '\r': literal += "\\r"; break;
      case '\t': literal += "\\t"; break;
      // Angle brackets never end a script this way, even when it is placed in markup.
      case '<': literal += "\\u003c"; break;
      case '>': literal += "\\u003e"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          literal += escaped;
        } else if (byte == 0xe2 && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[index + 2]) == 0xa8 || static_cast<unsigned char>(text[index + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script engines.
          literal += static_cast<unsigned char>(text[index + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          index += 2;
        } else {
          literal += static_cast<char>(byte);
        }
    }
  }
  literal += '"';
  return literal;
}

}  // namespace loftwise

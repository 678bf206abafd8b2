#include "core/page_commands.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "install/user_folders.hpp"
#include "util/file_replacement.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::core {

std::string init_installer() {
  const char* value = std::getenv("TRACE_URL");
  std::string trace_url = value != nullptr && util::is_valid_utf8(value) ? value : "";
  logging::root().info("start init installer app, {}", trace_url);
  nlohmann::ordered_json answer;
  answer["env"]["traceURL"] = trace_url;
  return answer.dump();
}

void log_from_page(std::string_view message) { logging::root().info("{}", message); }

void post_state_to_tracer(bridge::Shell& shell, std::string_view url) {
  logging::root().info("postStateToTracker {}", url);
  (void)shell.run_script(bridge::tracer_window, "window.location.replace(" + bridge::script_string_literal(url) + ");");
}

void write_extra_app_info(std::string_view name, std::string_view info) {
  if (info.empty()) return;
  logging::root().info("write_extra_app_info {}", info);
  // The name picks the product's folder; one that walks elsewhere gets nothing written.
  if (!util::is_single_folder_name(name)) return;
  auto directory = util::get_appdata_dir(name);
  if (!directory) return;
  // The folder is never created, so a product that was never installed gets no file and no
  // folder. Replaced as a whole, so that a link planted at the file's path is not written
  // through.
  if (auto written = util::replace_file(*directory / "app-extra-info.json", info); !written) {
    logging::root().debug("app-extra-info.json not written: {}", written.error().text());
  }
}

void quit_app(bridge::Shell& shell) {
  logging::root().info("quit app");
  if (!shell.close_window(bridge::main_window)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  shell.exit(0);
}

}  // namespace loftwise::core

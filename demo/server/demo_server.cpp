#include "demo_server.hpp"

#ifdef LOFTWISE_DEMO_SERVER_HAS_HTTPLIB

#include <fmt/format.h>
#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string_view>
#include <system_error>

namespace loftwise::demo {
namespace {

namespace fs = std::filesystem;

constexpr const char* report_config_path = "/bugreport/BugReport.php";
constexpr const char* report_upload_path = "/bugreport/upload";

std::string utc_now() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
  return fmt::format("{}.{:03}Z", text, milliseconds);
}

// Part names come from the client: anything that could point outside the report folder,
// or hide there as a dot file, becomes a plain name.
std::string stored_part_name(std::string_view part_name) {
  std::string name;
  for (const char character : part_name) {
    const bool plain =
        std::isalnum(static_cast<unsigned char>(character)) || character == '-' || character == '_' || character == '.';
    name += plain ? character : '_';
  }
  if (name.empty() || name.front() == '.') name.insert(0, "part");
  return name;
}

std::optional<unsigned long> report_number(const fs::path& folder) {
  const std::string name = folder.filename().string();
  unsigned long number = 0;
  const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), number);
  if (error != std::errc() || end != name.data() + name.size()) return std::nullopt;
  return number;
}

// Reports are numbered 1, 2, 3... across runs of the server, so a new run never mixes its
// uploads into an older report's folder.
Result<fs::path> create_report_folder(const fs::path& reports) {
  std::error_code error;
  fs::create_directories(reports, error);
  if (error) return fail(fmt::format("cannot create {}: {}", reports.string(), error.message()));
  unsigned long highest = 0;
  for (const auto& entry : fs::directory_iterator(reports, error)) {
    if (const auto number = report_number(entry.path())) highest = std::max(highest, *number);
  }
  if (error) return fail(fmt::format("cannot read {}: {}", reports.string(), error.message()));
  for (unsigned long number = highest + 1;; ++number) {
    const fs::path folder = reports / std::to_string(number);
    if (fs::create_directory(folder, error)) return folder;
    if (error) return fail(fmt::format("cannot create {}: {}", folder.string(), error.message()));
  }
}

Result<> write_file(const fs::path& path, std::string_view content) {
  std::ofstream output(path, std::ios::binary | std::ios::trunc);
  output.write(content.data(), static_cast<std::streamsize>(content.size()));
  output.close();
  if (!output) return fail(fmt::format("cannot write {}", path.string()));
  return {};
}

// Each part goes into a file named after the part ("upload1", "guid", ...); "parts.json"
// keeps what the file names cannot: the client's file name and content type of each part.
Result<fs::path> store_report(const fs::path& reports, const httplib::MultipartFormDataMap& parts) {
  auto folder = create_report_folder(reports);
  if (!folder) return std::unexpected(folder.error());
  auto index = nlohmann::ordered_json::array();
  std::set<std::string> used_names{"parts.json"};
  for (const auto& [part_name, part] : parts) {
    std::string stored_as = stored_part_name(part_name);
    for (int copy = 2; used_names.contains(stored_as); ++copy) {
      stored_as = fmt::format("{}-{}", stored_part_name(part_name), copy);
    }
    used_names.insert(stored_as);
    if (auto written = write_file(*folder / stored_as, part.content); !written) {
      return std::unexpected(written.error());
    }
    index.push_back({{"name", part_name},
                     {"filename", part.filename},
                     {"content_type", part.content_type},
                     {"size", part.content.size()},
                     {"stored_as", stored_as}});
  }
  if (auto written = write_file(*folder / "parts.json", index.dump(2) + "\n"); !written) {
    return std::unexpected(written.error());
  }
  return *folder;
}

}  // namespace

struct DemoServer::State {
  httplib::Server server;
  ServerOptions options;
  std::string origin;
  fs::path reports;

  std::mutex log_mutex;
  std::ofstream log_file;

  std::mutex reports_mutex;  // numbering a new report folder is a read-then-create
};

DemoServer::DemoServer() : state_(std::make_unique<State>()) {}
DemoServer::~DemoServer() = default;

std::string DemoServer::origin() const { return state_->origin; }

void DemoServer::log_line(const std::string& text) {
  const std::string line = fmt::format("{} {}\n", utc_now(), text);
  const std::lock_guard lock(state_->log_mutex);
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);  // scripts wait for lines while the server runs
  if (state_->log_file.is_open()) state_->log_file << line << std::flush;
}

Result<> DemoServer::bind(const ServerOptions& options) {
  State& state = *state_;
  state.options = options;
  std::error_code error;
  const fs::path root = fs::canonical(options.root, error);
  if (error || !fs::is_directory(root)) {
    return fail(fmt::format("the root {} is not a folder", options.root.string()));
  }
  state.reports = root.parent_path() / "reports";

  if (options.log_file) {
    state.log_file.open(*options.log_file, std::ios::app);
    if (!state.log_file) return fail(fmt::format("cannot open the log {}", options.log_file->string()));
  }

  httplib::Server& server = state.server;
  // cpp-httplib's default adds SO_REUSEPORT, which would let a second demo server share the
  // port and take half the requests; address reuse alone still allows a quick restart.
  server.set_socket_options([](socket_t socket) {
    const int yes = 1;
    setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Idle kept-alive connections are only noticed when their wait ends; a short wait keeps
  // the stop on a signal quick.
  server.set_keep_alive_timeout(2);
  server.set_file_extension_and_mimetype_mapping("yml", "text/yaml");
  // Static files with Range, HEAD and 404 for what is not there; the routes below answer
  // the paths no file matches.
  if (!server.set_mount_point("/", root.string())) {
    return fail(fmt::format("cannot serve {}", root.string()));
  }

  server.Get(report_config_path, [&state](const httplib::Request& request, httplib::Response& response) {
    if (request.get_param_value("reqType") != "getconfig" || request.get_param_value("appIdentifier").empty()) {
      response.status = 400;
      response.set_content(R"({"error":"expected appIdentifier, versionNubmer and reqType=getconfig"})", "application/json");
      return;
    }
    const nlohmann::ordered_json answer = {{"version", 2}, {"server_url", state.origin + report_upload_path}};
    response.set_content(answer.dump(), "application/json");
  });

  server.Post(report_upload_path, [this, &state](const httplib::Request& request, httplib::Response& response) {
    if (!request.is_multipart_form_data()) {
      response.status = 400;
      response.set_content("expected a multipart/form-data body\n", "text/plain");
      return;
    }
    Result<fs::path> folder;
    {
      const std::lock_guard lock(state.reports_mutex);
      folder = store_report(state.reports, request.files);
    }
    if (!folder) {
      log_line(fmt::format("report not stored: {}", folder.error().text()));
      response.status = 500;
      response.set_content("the report could not be stored\n", "text/plain");
      return;
    }
    log_line(fmt::format("report stored in {} ({} parts)", folder->string(), request.files.size()));
    response.set_content(fmt::format("report {} received\n", folder->filename().string()), "text/plain");
  });

  // The installer's hidden window loads these; only the visit matters, and the log shows it.
  server.Get(R"(/track/.*)", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!DOCTYPE html><html><head><title>Tracked</title></head><body>ok</body></html>\n", "text/html");
  });

  server.set_logger([this](const httplib::Request& request, const httplib::Response& response) {
    std::string line = fmt::format("{} {} {}", request.method, request.target, response.status);
    if (request.has_header("Range")) line += fmt::format(" range={}", request.get_header_value("Range"));
    log_line(line);
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
    if (port < 0) return fail(fmt::format("cannot listen on {}", options.host));
  } else if (!server.bind_to_port(options.host, port)) {
    return fail(fmt::format("cannot listen on {}:{} (is the port in use?)", options.host, port));
  }
  const bool ipv6 = options.host.find(':') != std::string::npos;
  state.origin = ipv6 ? fmt::format("http://[{}]:{}", options.host, port) : fmt::format("http://{}:{}", options.host, port);
  return {};
}

Result<> DemoServer::run() {
  if (!state_->server.listen_after_bind()) return fail("the server stopped with an error");
  return {};
}

void DemoServer::stop() { state_->server.stop(); }

}  // namespace loftwise::demo

#endif  // LOFTWISE_DEMO_SERVER_HAS_HTTPLIB

// The demo server: the vendor's side of the built-in demo on one loopback origin. It serves
// a folder (release feeds and archives, with byte ranges), the report endpoint and its
// upload receiver, and the tracking pages, and logs every request on standard output.
//
//   loftwise-demo-server [--root FOLDER] [--host 127.0.0.1] [--port 8765] [--reports FOLDER]
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

namespace {

struct Settings {
  std::string root = ".";
  std::string host = "127.0.0.1";
  int port = 8765;
  std::string reports;  // where uploaded problem reports are kept; empty: root/reports
};

// gmtime_r fills the local utc, so server threads that log at once share no static buffer; the
// time is UTC.
std::string timestamp() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &utc);
  return text;
}

void print_usage() {
  std::puts("usage: loftwise-demo-server [--root FOLDER] [--host ADDRESS] [--port PORT] [--reports FOLDER]\n"
            "Serves FOLDER (byte ranges included), the report endpoint /bugreport/BugReport.php, the\n"
            "report receiver /bugreport/upload and the tracking pages /track/..., on 127.0.0.1:8765 by\n"
            "default, and logs every request.");
}

}  // namespace

int main(int argc, char** argv) {
  Settings settings;
  for (int index = 1; index < argc; ++index) {
    std::string argument = argv[index];
    // Takes the word after the current option and moves index onto it, so that the loop does not
    // read it as an option: for --port 9000 at index 1 it returns argv[2] and the loop goes on at
    // 3. A missing value ends the program with status 2.
    auto value = [&]() -> std::string {
      if (index + 1 >= argc) {
        print_usage();
        std::exit(2);
      }
      return argv[++index];
    };
    if (argument == "--root") settings.root = value();
    else if (argument == "--host") settings.host = value();
    else if (argument == "--port") settings.port = std::stoi(value());
    else if (argument == "--reports") settings.reports = value();
    else {
      print_usage();
      return argument == "--help" || argument == "-h" ? 0 : 2;
    }
  }
  // Done only after the loop, when root is final: --root site without --reports gives
  // site/reports.
  if (settings.reports.empty()) settings.reports = (std::filesystem::path(settings.root) / "reports").string();

  httplib::Server server;
  // httplib runs handlers on several threads; the logger and the upload handler share this lock so
  // that their lines do not mix.
  std::mutex output;
  // The size printed is the response body's, or the request body's when the response body is
  // empty.
  server.set_logger([&](const httplib::Request& request, const httplib::Response& response) {
    std::lock_guard lock(output);
    std::cout << "[" << timestamp() << "] " << request.remote_addr << " " << request.method << " " << request.target
              << " " << (request.has_header("Range") ? request.get_header_value("Range") + " " : "") << "-> "
              << response.status << " (" << (response.body.empty() ? request.body.size() : response.body.size())
              << " bytes)" << std::endl;
  });

  std::string origin = "http://" + settings.host + ":" + std::to_string(settings.port);
  // Reports go to this same server; the installer only knows the endpoint's address.
  server.Get("/bugreport/BugReport.php", [origin](const httplib::Request&, httplib::Response& response) {
    response.set_content(R"({"version": 2, "server_url": ")" + origin + R"(/bugreport/upload"})", "application/json");
  });
  // Uploads can arrive at the same time, and the atomic gives each its own number, from 1 in every
  // run.
  std::atomic<int> report_number{0};
  server.Post("/bugreport/upload", [&](const httplib::Request& request, httplib::Response& response) {
    std::error_code ignored;
    std::filesystem::create_directories(settings.reports, ignored);
    auto path = std::filesystem::path(settings.reports) / ("report-" + std::to_string(++report_number));
    // Everything as sent: the fields and the gzip-compressed log.
    for (const auto& [name, part] : request.files) {
      std::ofstream file(path.string() + "-" + (part.filename.empty() ? name : name + "-" + part.filename),
                         std::ios::binary);
      file << part.content;
    }
    {
      std::lock_guard lock(output);
      std::cout << "[" << timestamp() << "] problem report kept as " << path.string() << "-*" << std::endl;
    }
    response.set_content("ok", "text/plain");
  });
  // The pattern also takes /track/ with nothing after it. The page is fixed; what the address
  // carries shows only in the logger's line.
  server.Get(R"(/track/.*)", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("<!doctype html><title>tracked</title>", "text/html");
  });
  // httplib looks in a mounted folder before it tries the Get handlers, so a file under root with
  // the same path would answer in their place. The call fails if root is no folder.
  if (!server.set_mount_point("/", settings.root)) {
    std::fprintf(stderr, "loftwise-demo-server: cannot serve %s\n", settings.root.c_str());
    return 1;
  }
  server.set_file_extension_and_mimetype_mapping("yml", "text/yaml");
  // Printed before listen, which blocks until the server stops, so the line does not yet mean that
  // the port is bound.
  std::cout << "demo server on " << origin << ", serving " << settings.root << std::endl;
  if (!server.listen(settings.host, settings.port)) {
    std::fprintf(stderr, "loftwise-demo-server: cannot listen on %s\n", origin.c_str());
    return 1;
  }
  return 0;
}

#include "util/logging.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/address_mask.hpp"

namespace loftwise::util::logging {
namespace {

class LevelWord final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&, spdlog::memory_buf_t& destination) override {
    std::string_view word = "TRACE";
    switch (message.level) {
      case spdlog::level::critical:
      case spdlog::level::err: word = "ERROR"; break;
      case spdlog::level::warn: word = "WARN"; break;
      case spdlog::level::info: word = "INFO"; break;
      case spdlog::level::debug: word = "DEBUG"; break;
      default: break;
    }
    destination.append(word.data(), word.data() + word.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelWord>(); }
};

std::unique_ptr<spdlog::formatter> line_formatter(std::string end_of_line) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc, std::move(end_of_line));
  formatter->add_flag<LevelWord>('*').set_pattern("[%Y-%m-%d][%H:%M:%S][%n][%*] %v");
  return formatter;
}

// Every record passes here before any output sees it: the secrets of addresses in it are
// masked (util/address_mask.hpp), so that no log call can leak one, whatever it formats.
class MaskingSink final : public spdlog::sinks::sink {
 public:
  explicit MaskingSink(std::shared_ptr<spdlog::sinks::sink> next) : next_(std::move(next)) {}

  void log(const spdlog::details::log_msg& message) override {
    std::string_view payload(message.payload.data(), message.payload.size());
    if (!util::may_hold_address_secrets(payload)) return next_->log(message);
    std::string masked = util::mask_address_secrets(payload);
    spdlog::details::log_msg copy = message;
    copy.payload = spdlog::string_view_t(masked.data(), masked.size());
    next_->log(copy);
  }
  void flush() override { next_->flush(); }
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::shared_ptr<spdlog::sinks::sink> next_;
};

// The log file, written through the descriptor that start() opened without following links:
// a link put at the path later cannot redirect the lines.
class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFileSink(int descriptor) : descriptor_(descriptor) {}
  ~LogFileSink() override { ::close(descriptor_); }
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    const char* data = line.data();
    std::size_t left = line.size();
    while (left > 0) {
      ssize_t written = ::write(descriptor_, data, left);
      if (written < 0) {
        if (errno == EINTR) continue;
        return;  // a full disk costs the line, never the installation
      }
      data += written;
      left -= static_cast<std::size_t>(written);
    }
  }
  void flush_() override {}  // every line is written at once

 private:
  int descriptor_;
};

// Opens the log file for appending, refusing a link and anything but a regular file of this
// user; the file is made readable by the user alone.
Result<int> open_log_file(const std::filesystem::path& log_file) {
  // O_NONBLOCK: a pipe planted at the path fails at once instead of waiting for a reader.
  int descriptor = ::open(log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (descriptor < 0) {
    if (errno == ELOOP) return fail(log_file.string() + " is a symbolic link");
    return fail(std::strerror(errno));
  }
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    ::close(descriptor);
    return fail(log_file.string() + " is not a file of this user");
  }
  if (::fchmod(descriptor, 0600) != 0) {
    int error = errno;
    ::close(descriptor);
    return fail(std::strerror(error));
  }
  return descriptor;
}

struct Facility {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> outputs = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<MaskingSink> masking = std::make_shared<MaskingSink>(outputs);
  std::vector<std::shared_ptr<spdlog::sinks::sink>> console;  // stdout and file
  std::shared_ptr<spdlog::logger> root, parser, download, util, report;

  Facility() {
    auto make = [&](const char* name) {
      auto logger = std::make_shared<spdlog::logger>(name, masking);
      logger->set_level(spdlog::level::info);
      logger->flush_on(spdlog::level::trace);
      return logger;
    };
    root = make("loftwise");
    parser = make("loftwise::parser");
    download = make("loftwise::download");
    util = make("loftwise::util");
    report = make("loftwise::report");
  }

  void add(const std::shared_ptr<spdlog::sinks::sink>& sink) {
    sink->set_formatter(line_formatter(spdlog::details::os::default_eol));
    outputs->add_sink(sink);
  }
};

// Never destroyed: the report-address task runs detached and may still write a line while
// the process ends, after static destructors would have torn a plain static down.
Facility& facility() {
  static Facility* const instance = new Facility;
  return *instance;
}

}  // namespace

spdlog::logger& root() { return *facility().root; }
spdlog::logger& parser() { return *facility().parser; }
spdlog::logger& download() { return *facility().download; }
spdlog::logger& util() { return *facility().util; }
spdlog::logger& report() { return *facility().report; }

bool debug_requested(std::span<const std::string> arguments) {
  return std::ranges::any_of(arguments, [](const std::string& argument) { return argument == "--debug"; });
}

void set_debug(bool debug) {
  auto level = debug ? spdlog::level::debug : spdlog::level::info;
  auto& all = facility();
  for (auto* logger : {&all.root, &all.parser, &all.download, &all.util, &all.report}) (*logger)->set_level(level);
}

Result<> start(const std::filesystem::path& log_file, bool debug) {
  // The log holds what the user did and where from: the folder is the user's alone (0700)
  // and the file readable by the user alone (0600), including those of earlier versions.
  std::error_code error;
  const auto folder = log_file.parent_path();
  if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), error);
  if (error) return fail(error.message());
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
  if (::chmod(folder.c_str(), 0700) != 0) return fail(std::strerror(errno));
  struct stat existing {};
  if (::lstat(log_file.c_str(), &existing) == 0 && S_ISREG(existing.st_mode) &&
      static_cast<std::uintmax_t>(existing.st_size) > largest_kept_log_file) {
    std::filesystem::remove(log_file, error);
  }
  auto descriptor = open_log_file(log_file);
  if (!descriptor) return std::unexpected(descriptor.error());
  auto& all = facility();
  stop_console();
  all.console.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  all.console.push_back(std::make_shared<LogFileSink>(*descriptor));
  for (auto& sink : all.console) all.add(sink);
  set_debug(debug);
  return {};
}

void stop_console() {
  auto& all = facility();
  for (auto& sink : all.console) all.outputs->remove_sink(sink);
  all.console.clear();
}

// ---- Capture ------------------------------------------------------------------------------

struct Capture::State : spdlog::sinks::base_sink<std::mutex> {
  std::vector<std::string> recorded;
  mutable std::mutex read_lock;

  void sink_it_(const spdlog::details::log_msg& message) override {
    spdlog::memory_buf_t line;
    formatter_->format(message, line);
    std::lock_guard lock(read_lock);
    recorded.emplace_back(line.data(), line.size());
  }
  void flush_() override {}
};

Capture::Capture() : state_(std::make_shared<State>()) {
  state_->set_formatter(line_formatter(""));
  facility().outputs->add_sink(state_);
}

Capture::~Capture() { facility().outputs->remove_sink(state_); }

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(state_->read_lock);
  return state_->recorded;
}

std::vector<std::string> Capture::messages() const {
  std::vector<std::string> result;
  for (const auto& line : lines()) {
    auto end_of_head = line.find("] ");
    result.push_back(end_of_head == std::string::npos ? line : line.substr(end_of_head + 2));
  }
  return result;
}

bool Capture::contains(std::string_view text) const { return count(text) > 0; }

bool Capture::wait_for(std::string_view text, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!contains(text)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::size_t Capture::count(std::string_view text) const {
  auto all = messages();
  return std::ranges::count_if(all, [&](const std::string& message) { return message.find(text) != std::string::npos; });
}

}  // namespace loftwise::util::logging

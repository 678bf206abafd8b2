/*
 * Builds a log line whole in memory, stamped in UTC and masked, then writes it to standard error
 * in one piece.
 */
#include "reports/service_log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "util/address_mask.hpp"

namespace loftwise::reports {

void log_line(LogLevel level, std::string_view message) {
  static std::mutex lock;
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "[%Y-%m-%d][%H:%M:%S]", &utc);
  const char* word = level == LogLevel::error ? "ERROR" : level == LogLevel::warn ? "WARN" : "INFO";
  std::string line = std::string(stamp) + "[loftwise::reports][" + word + "] " + util::mask_address_secrets(message) + "\n";
  // Held for the write and the flush, so that lines from several threads follow each other and
  // never mix.
  std::lock_guard hold(lock);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace loftwise::reports

#pragma once
// The command-line installer's watcher of an installation: there are no windows, so what
// the page would be told is shown on the terminal (stage, progress bar, bytes done, average
// speed, time left) or printed one JSON line each, the page's event and payload, for
// programs that drive the installer.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "install/install_observer.hpp"

namespace loftwise::cli {

enum class OutputMode {
  json,             // {"event": NAME, "payload": PAYLOAD} per event
  progress_line,    // a terminal: one line redrawn in place
  plain_lines,      // a pipe or file: one line per stage, no redrawing
};

class TerminalProgress final : public install::InstallObserver {
 public:
  TerminalProgress(std::FILE* output, OutputMode mode);

  void stage_changed(const install::InstallStage& stage) override;
  void download_progressed(const install::DownloadProgress& progress) override;
  void finished(const Result<>& outcome) override;

  // Ends the progress line so that later output starts on a line of its own.
  void finish_line();

 private:
  using Clock = std::chrono::steady_clock;

  void print_event(std::string_view event, const std::string& payload_json);
  void show_state(install::InstallState state, const std::optional<std::string>& role, std::optional<double> percent,
                  std::optional<std::uint64_t> total_bytes, std::uint64_t resumed_bytes);
  void draw(bool force);

  std::mutex lock_;
  std::FILE* output_;
  OutputMode mode_;

  std::string stage_;  // "Downloading", "Installing codec", ...
  std::string printed_stage_;  // the last stage written as a plain line
  std::optional<double> progress_;
  std::optional<std::uint64_t> total_bytes_;
  std::uint64_t resumed_bytes_ = 0;  // on disk before this run: not part of the speed
  std::optional<Clock::time_point> download_started_;
  Clock::time_point last_drawn_{};
  bool line_open_ = false;
  std::size_t drawn_width_ = 0;
};

// "12.3 MiB"
std::string format_bytes(double bytes);
// "1:05" or "1:02:03"
std::string format_duration(std::chrono::seconds duration);

}  // namespace loftwise::cli

/*
 * Turns installation events into terminal output under one mutex. In JSON mode each observer call
 * goes straight to `print_event` and leaves the drawing state alone. In the other modes
 * `show_state` stores the latest stage and figures, and `draw` renders them from those fields. The
 * public methods take `lock_`, which is not recursive, so the private helpers rely on the caller
 * holding it and must not lock it themselves.
 */
#include "terminal_progress.hpp"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "bridge/events.hpp"

namespace loftwise::cli {
namespace {

constexpr auto redraw_interval = std::chrono::milliseconds(100);
constexpr int bar_width = 30;

}  // namespace

// Divides by 1024 until the value fits its unit, stopping at TiB, the last index of `units`: 1536
// becomes "1.5 KiB". Plain bytes get no decimal.
std::string format_bytes(double bytes) {
  static constexpr const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
  int unit = 0;
  while (bytes >= 1024 && unit < 4) {
    bytes /= 1024;
    ++unit;
  }
  return unit == 0 ? fmt::format("{:.0f} {}", bytes, units[unit]) : fmt::format("{:.1f} {}", bytes, units[unit]);
}

// Hours appear only from 3600 seconds on: 3723 gives 3723 / 3600 = 1, 62 % 60 = 2 and 3723 % 60 =
// 3, so "1:02:03".
std::string format_duration(std::chrono::seconds duration) {
  auto total = duration.count();
  if (total >= 3600) return fmt::format("{}:{:02}:{:02}", total / 3600, total / 60 % 60, total % 60);
  return fmt::format("{}:{:02}", total / 60, total % 60);
}

TerminalProgress::TerminalProgress(std::FILE* output, OutputMode mode) : output_(output), mode_(mode) {}

void TerminalProgress::stage_changed(const install::InstallStage& stage) {
  std::lock_guard guard(lock_);
  if (mode_ == OutputMode::json) return print_event(bridge::install_state_changed_event, to_json(bridge::state_payload(stage)));
  if (stage.progress) {
    show_state(stage.state, stage.role, stage.progress->percent, stage.progress->total_bytes, 0);
  } else {
    show_state(stage.state, stage.role, std::nullopt, std::nullopt, 0);
  }
}

void TerminalProgress::download_progressed(const install::DownloadProgress& progress) {
  std::lock_guard guard(lock_);
  if (mode_ == OutputMode::json)
    return print_event(bridge::install_state_changed_event, to_json(bridge::state_payload(progress)));
  show_state(install::InstallState::Downloading, std::nullopt, progress.percent, progress.total_bytes, progress.resumed_bytes);
}

void TerminalProgress::finished(const Result<>& outcome) {
  std::lock_guard guard(lock_);
  if (mode_ == OutputMode::json) return print_event(bridge::install_finished_event, to_json(bridge::finish_payload(outcome)));
  // Forced, so the last figures appear even if the redraw interval would have held them back.
  draw(true);
  if (line_open_) std::fputc('\n', output_);
  line_open_ = false;
  std::fflush(output_);
}

// `payload_json` must already be serialized JSON, since it is spliced in unquoted; only the event
// name is escaped here. The flush lets a reading program see each event at once.
void TerminalProgress::print_event(std::string_view event, const std::string& payload_json) {
  // The payload goes out exactly as the page would receive it.
  std::string line = R"({"event": )" + nlohmann::json(std::string(event)).dump() + R"(, "payload": )" + payload_json + "}\n";
  std::fwrite(line.data(), 1, line.size(), output_);
  std::fflush(output_);
}

void TerminalProgress::finish_line() {
  std::lock_guard guard(lock_);
  if (line_open_) std::fputc('\n', output_);
  line_open_ = false;
  std::fflush(output_);
}

void TerminalProgress::show_state(install::InstallState state, const std::optional<std::string>& role,
                                  std::optional<double> percent, std::optional<std::uint64_t> total_bytes,
                                  std::uint64_t resumed_bytes) {
  std::string stage = state == install::InstallState::Parsing       ? "Reading the release feed"
                      : state == install::InstallState::Downloading ? "Downloading"
                                                                    : "Installing";
  if (state == install::InstallState::Installing && role) stage += " " + *role;
  // The role is part of the text, so moving from one installed component to another counts as a
  // new stage.
  bool new_stage = stage != stage_;
  if (new_stage && line_open_) {
    // Must run before the fields below are overwritten, because `draw` reads the old stage from
    // them.
    draw(true);  // the finished stage keeps its last figures on a line of its own
    std::fputc('\n', output_);
    line_open_ = false;
    drawn_width_ = 0;
  }
  stage_ = stage;
  // A percentage that is not a number (nothing to measure) shows no bar, as the page shows
  // none for the null it receives.
  progress_ = percent && std::isfinite(*percent) ? percent : std::nullopt;
  total_bytes_ = total_bytes;
  resumed_bytes_ = resumed_bytes;
  // Set once and kept, so the speed is an average since the first download report.
  if (state == install::InstallState::Downloading && !download_started_) download_started_ = Clock::now();
  bool complete = progress_ && *progress_ >= 100;
  // A new stage or a full bar skips the redraw interval; otherwise the 100% update could be
  // dropped.
  draw(new_stage || complete);
}

void TerminalProgress::draw(bool force) {
  if (stage_.empty()) return;
  auto now = Clock::now();
  if (mode_ == OutputMode::plain_lines) {
    // Without a terminal a redrawn line would only pile up: one line per stage.
    if (stage_ == printed_stage_) return;
    printed_stage_ = stage_;
    std::string line = stage_ + "\n";
    std::fwrite(line.data(), 1, line.size(), output_);
    std::fflush(output_);
    return;
  }
  if (!force && now - last_drawn_ < redraw_interval) return;
  last_drawn_ = now;

  std::string line = stage_;
  if (progress_) {
    // Keeps `filled` within 0 to `bar_width`, so neither string length below goes negative. At
    // 42%, 12.6 rounds to 13 marks and 17 dashes.
    double percent = std::clamp(*progress_, 0.0, 100.0);
    int filled = static_cast<int>(std::lround(percent / 100 * bar_width));
    line += fmt::format(" [{}{}] {:5.1f}%", std::string(filled, '#'), std::string(bar_width - filled, '-'), percent);
    // Matches the exact text set in `show_state`; change both together.
    if (stage_ == "Downloading" && total_bytes_) {
      double done = static_cast<double>(*total_bytes_) * percent / 100;
      line += fmt::format("  {} / {}", format_bytes(done), format_bytes(static_cast<double>(*total_bytes_)));
      double seconds = download_started_ ? std::chrono::duration<double>(now - *download_started_).count() : 0;
      // Bytes that were there before this run came at no speed at all.
      double fetched = std::max(0.0, done - static_cast<double>(resumed_bytes_));
      // Waits for a measurable time and some fetched bytes, which also keeps both divisors above
      // zero. With 600 of 1000 MiB done, 400 resumed and 20 seconds gone, the speed is 10 MiB/s
      // and 40 seconds are left.
      if (seconds > 0.2 && fetched > 0) {
        double speed = fetched / seconds;
        auto left = std::chrono::seconds(static_cast<long long>((static_cast<double>(*total_bytes_) - done) / speed));
        line += fmt::format("  {}/s  {} left", format_bytes(speed), format_duration(left));
      }
    }
  }
  // Pad over what the previous, longer line left behind.
  auto width = line.size();
  if (width < drawn_width_) line += std::string(drawn_width_ - width, ' ');
  // Stores the width without padding, so the next line covers only visible text.
  drawn_width_ = width;
  std::string text = "\r" + line;
  std::fwrite(text.data(), 1, text.size(), output_);
  std::fflush(output_);
  line_open_ = true;
}

}  // namespace loftwise::cli

#pragma once
// What an installation tells whoever watches it: the stage it is in, how far the downloads
// have come, and how it ended. The window's page and the terminal are two watchers with
// their own forms; the install layer speaks only in these typed values.
#include <cstdint>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace loftwise::install {

// The stages, in the order a run passes them.
enum class InstallState {
  Parsing,      // the release feed is being fetched and read
  Downloading,  // the product's files and components are being downloaded
  Installing,   // downloaded archives are being unpacked into place
};

// How far a stage has come.
struct StageProgress {
  // 0 to 100 (the extra components stop short of 90: the product's unpacking is the rest).
  // Not a number when `total_bytes` is 0: there is nothing to measure.
  double percent = 0;
  std::uint64_t total_bytes = 0;  // what the stage works through
};

// A change of stage. The role names the component being unpacked while Installing
// ("installer" for the product itself); the progress is there where the stage measures one
// from its start (the downloads at 0 of 0, each extra component).
struct InstallStage {
  InstallState state = InstallState::Parsing;
  std::optional<std::string> role;
  std::optional<StageProgress> progress;
};

// The downloads' progress: every component's latest count summed and capped at the total.
struct DownloadProgress {
  double percent = 0;  // not a number when total_bytes is 0
  std::uint64_t total_bytes = 0;
  // Of the downloaded bytes, those that were on disk before this run (resumed or reused):
  // the progress counts them, a speed must not. 0 when there are none.
  std::uint64_t resumed_bytes = 0;
};

// Calls come one at a time, each after the previous one has returned, from the run's own
// task or its progress task; an observer that is also called from elsewhere locks itself.
// They must not fail the run: an observer that cannot pass a report on drops it.
class InstallObserver {
 public:
  virtual ~InstallObserver() = default;

  virtual void stage_changed(const InstallStage& stage) = 0;
  virtual void download_progressed(const DownloadProgress& progress) = 0;
  // Once per installation that was started, after it ended: success, or the error that
  // ended it. Sent by the command that wraps the pipeline, never by the pipeline itself.
  virtual void finished(const Result<>& outcome) = 0;
};

}  // namespace loftwise::install

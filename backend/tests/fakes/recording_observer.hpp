#pragma once
// An install observer for tests: it keeps every report in the order it came, and shows the
// state reports as the JSON payloads the page would receive for them.
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "install/install_observer.hpp"

namespace loftwise::testing {

class RecordingObserver : public install::InstallObserver {
 public:
  void stage_changed(const install::InstallStage& stage) override;
  void download_progressed(const install::DownloadProgress& progress) override;
  void finished(const Result<>& outcome) override;

  // Every stage change and download report, as the page's "install_state_changed" payload.
  std::vector<std::string> state_payloads() const;
  std::vector<install::InstallStage> stages() const;
  // The error texts of the finishes, an empty one for a success.
  std::vector<std::string> finishes() const;
  // How many reports of any kind came.
  std::size_t count() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> state_payloads_;
  std::vector<install::InstallStage> stages_;
  std::vector<std::string> finishes_;
};

}  // namespace loftwise::testing

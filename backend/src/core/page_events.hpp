#pragma once
// The page's side of an installation: what the install layer reports becomes the events
// "install_state_changed" and "install_finished", sent to every window of the shell.
#include "bridge/shell.hpp"
#include "install/install_observer.hpp"

namespace loftwise::core {

class PageEvents final : public install::InstallObserver {
 public:
  explicit PageEvents(bridge::Shell& shell) : shell_(shell) {}

  // A state event that cannot be sent is dropped: the run goes on without its page.
  void stage_changed(const install::InstallStage& stage) override;
  void download_progressed(const install::DownloadProgress& progress) override;
  // A finish that cannot be sent is logged; the installation has ended either way.
  void finished(const Result<>& outcome) override;

 private:
  bridge::Shell& shell_;
};

}  // namespace loftwise::core

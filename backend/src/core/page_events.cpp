#include "core/page_events.hpp"

#include "bridge/events.hpp"
#include "util/logging.hpp"

namespace loftwise::core {

void PageEvents::stage_changed(const install::InstallStage& stage) { update_install_state(shell_, state_payload(stage)); }

void PageEvents::download_progressed(const install::DownloadProgress& progress) {
  update_install_state(shell_, state_payload(progress));
}

void PageEvents::finished(const Result<>& outcome) {
  if (auto sent = send_install_finished(shell_, finish_payload(outcome)); !sent) {
    logging::root().error("cannot send install_finished: {}", sent.error().text());
  }
}

}  // namespace loftwise::core

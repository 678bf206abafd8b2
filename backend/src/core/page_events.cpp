/*
 * Each callback builds its payload and sends it through the shell before returning; the shell is
 * held by reference, so it must outlive this observer. Only the finish path looks at the send's
 * result.
 */
#include "core/page_events.hpp"

#include "bridge/events.hpp"
#include "util/logging.hpp"

namespace loftwise::core {

void PageEvents::stage_changed(const install::InstallStage& stage) {
  bridge::update_install_state(shell_, bridge::state_payload(stage));
}

void PageEvents::download_progressed(const install::DownloadProgress& progress) {
  bridge::update_install_state(shell_, bridge::state_payload(progress));
}

void PageEvents::finished(const Result<>& outcome) {
  if (auto sent = bridge::send_install_finished(shell_, bridge::finish_payload(outcome)); !sent) {
    logging::root().error("cannot send install_finished: {}", sent.error().text());
  }
}

}  // namespace loftwise::core

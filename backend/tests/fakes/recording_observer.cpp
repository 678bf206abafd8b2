/*
 * Collects install reports in lists behind one mutex, so that one thread can report while a test
 * reads copies from another.
 */
#include "fakes/recording_observer.hpp"

#include "bridge/events.hpp"

namespace loftwise::testing {

void RecordingObserver::stage_changed(const install::InstallStage& stage) {
  std::lock_guard lock(mutex_);
  // Both lists grow under the same lock, so a reader does not find a stage without its payload.
  stages_.push_back(stage);
  state_payloads_.push_back(to_json(bridge::state_payload(stage)));
}

void RecordingObserver::download_progressed(const install::DownloadProgress& progress) {
  std::lock_guard lock(mutex_);
  state_payloads_.push_back(to_json(bridge::state_payload(progress)));
}

void RecordingObserver::finished(const Result<>& outcome) {
  std::lock_guard lock(mutex_);
  finishes_.push_back(outcome ? std::string() : outcome.error().text());
}

std::vector<std::string> RecordingObserver::state_payloads() const {
  std::lock_guard lock(mutex_);
  return state_payloads_;
}

std::vector<install::InstallStage> RecordingObserver::stages() const {
  std::lock_guard lock(mutex_);
  return stages_;
}

std::vector<std::string> RecordingObserver::finishes() const {
  std::lock_guard lock(mutex_);
  return finishes_;
}

std::size_t RecordingObserver::count() const {
  std::lock_guard lock(mutex_);
  // stages_ is left out because a stage change already has an entry in state_payloads_: two stage
  // changes, three progress reports and one finish give 5 + 1 = 6.
  return state_payloads_.size() + finishes_.size();
}

}  // namespace loftwise::testing

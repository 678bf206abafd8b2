/*
 * Records what the backend asks of its window host and lets a test read it back or wait for it.
 * One mutex guards the lists, the window set, the exit code and the failure switch. Calls that
 * record an event, script, close or exit then notify the condition variable, which makes the two
 * waits test their condition again. The readers return copies, so a test can walk through them
 * while other threads go on recording.
 */
#include "fakes/test_shell.hpp"

#include <algorithm>
#include <iterator>

namespace loftwise::testing {

TestShell::TestShell() : windows_{std::string(bridge::main_window), std::string(bridge::tracer_window)} {}

Result<> TestShell::emit(std::string_view event, std::string payload_json) {
  std::lock_guard lock(mutex_);
  // A refused emit is neither stored nor signalled, so the waits count just the events that got
  // through.
  if (failing_emits_) return fail("failed to emit event");
  events_.push_back({std::string(event), std::move(payload_json)});
  changed_.notify_all();
  return {};
}

Result<> TestShell::run_script(std::string_view window, std::string script) {
  std::lock_guard lock(mutex_);
  if (!windows_.contains(window)) return fail("window not found");
  scripts_.push_back({std::string(window), std::move(script)});
  changed_.notify_all();
  return {};
}

Result<> TestShell::close_window(std::string_view window) {
  std::lock_guard lock(mutex_);
  auto found = windows_.find(window);
  if (found == windows_.end()) return fail("window not found");
  windows_.erase(found);
  changed_.notify_all();
  return {};
}

void TestShell::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code stays: exit(0) followed by exit(3) leaves 0.
  if (!exit_code_) exit_code_ = code;
  changed_.notify_all();
}

std::vector<RecordedEvent> TestShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<RecordedEvent> TestShell::events_named(std::string_view name) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedEvent> result;
  std::ranges::copy_if(events_, std::back_inserter(result), [&](const RecordedEvent& event) { return event.name == name; });
  return result;
}

std::vector<RecordedScript> TestShell::scripts() const {
  std::lock_guard lock(mutex_);
  return scripts_;
}

std::vector<std::string> TestShell::open_windows() const {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

std::optional<int> TestShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

bool TestShell::wait_for_event(std::string_view name, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before the first sleep, so events recorded before this call count too.
  // At time-out its last value is returned.
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<std::size_t>(
               std::ranges::count_if(events_, [&](const RecordedEvent& event) { return event.name == name; })) >= count;
  });
}

bool TestShell::wait_for_exit(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return exit_code_.has_value(); });
}

void TestShell::fail_emits(bool failing) {
  std::lock_guard lock(mutex_);
  failing_emits_ = failing;
}

}  // namespace loftwise::testing

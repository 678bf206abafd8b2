#pragma once
// An in-process shell for tests: it records every event, script, close and exit it is
// asked for, and lets a test wait for an event.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bridge/shell.hpp"

namespace loftwise::testing {

struct RecordedEvent {
  std::string name;
  std::string payload;  // JSON text as the page would receive it
};

struct RecordedScript {
  std::string window;
  std::string script;
};

class TestShell final : public bridge::Shell {
 public:
  TestShell();

  Result<> emit(std::string_view event, std::string payload_json) override;
  Result<> run_script(std::string_view window, std::string script) override;
  Result<> close_window(std::string_view window) override;
  void exit(int code) override;

  std::vector<RecordedEvent> events() const;
  std::vector<RecordedEvent> events_named(std::string_view name) const;
  std::vector<RecordedScript> scripts() const;
  std::vector<std::string> open_windows() const;
  std::optional<int> exit_code() const;

  // Waits until an event of that name has arrived `count` times; false on time-out.
  bool wait_for_event(std::string_view name, std::size_t count = 1,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  bool wait_for_exit(std::chrono::milliseconds timeout) const;

  // Makes every later emit fail, as a shell whose windows are gone would.
  void fail_emits(bool failing);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedScript> scripts_;
  std::set<std::string, std::less<>> windows_;
  std::optional<int> exit_code_;
  bool failing_emits_ = false;
};

}  // namespace loftwise::testing

#pragma once
// Events sent from any thread wait here, per window, for the shell's next frame; each
// window then gets its waiting events in one script. Shared by the GTK and Cocoa shells:
// they own the timer and the web views, this owns the order and the pacing.
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/bridge.hpp"

namespace loftwise::bridge {

class EventBatcher {
 public:
  using Clock = std::chrono::steady_clock;

  // `frame` is the shortest time between two flushes. Zero hands each event over in a script
  // of its own (the costly way, kept to measure what batching saves).
  explicit EventBatcher(std::chrono::milliseconds frame = std::chrono::milliseconds(16)) : frame_(frame) {}

  // Queues the event for each of these windows, after what already waits for them. Returns
  // the delay after which the shell must call take() when no flush was scheduled yet, and
  // nothing when one already is (or no window was named).
  std::optional<std::chrono::milliseconds> add(std::span<const std::string> windows, std::string_view event,
                                               std::string_view payload_json, Clock::time_point now = Clock::now());

  // Drops what waits for a window that is going away.
  void forget(std::string_view window);

  struct Delivery {
    std::string window;
    std::vector<std::string> scripts;  // run in this order in the window's page
  };
  // Everything waiting, as scripts per window, and the end of the scheduled flush: the next
  // add() schedules another, at the earliest one frame after this one.
  std::vector<Delivery> take(Clock::time_point now = Clock::now());

 private:
  std::chrono::milliseconds frame_;
  std::mutex mutex_;
  std::map<std::string, std::vector<PendingEvent>, std::less<>> pending_;
  bool flush_scheduled_ = false;
  Clock::time_point last_flush_{};
};

}  // namespace loftwise::bridge

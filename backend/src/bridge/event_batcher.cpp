/*
 * Collects events per window under a mutex and turns them into scripts when the shell's timer
 * fires. The first add() after a take() returns a delay, and later ones return nothing until that
 * take() has run, so a shell that ignores the delay stops all delivery.
 */
#include "bridge/event_batcher.hpp"

namespace loftwise::bridge {

std::optional<std::chrono::milliseconds> EventBatcher::add(std::span<const std::string> windows, std::string_view event,
                                                           std::string_view payload_json, Clock::time_point now) {
  std::lock_guard lock(mutex_);
  for (const auto& window : windows) {
    auto queue = pending_.find(window);
    if (queue == pending_.end()) queue = pending_.emplace(window, std::vector<PendingEvent>{}).first;
    queue->second.push_back({std::string(event), std::string(payload_json)});
  }
  if (windows.empty() || flush_scheduled_) return std::nullopt;
  flush_scheduled_ = true;
  // With a 16 ms frame and the last flush 5 ms ago, the delay is 11 ms; after a longer pause it is
  // zero.
  auto due = last_flush_ + frame_;
  if (due <= now) return std::chrono::milliseconds(0);
  // Rounded up, so that a flush never comes before its frame is over.
  return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

void EventBatcher::forget(std::string_view window) {
  std::lock_guard lock(mutex_);
  // The flush stays scheduled, so the pending take() must still run even if nothing waits.
  if (auto queue = pending_.find(window); queue != pending_.end()) pending_.erase(queue);
}

std::vector<EventBatcher::Delivery> EventBatcher::take(Clock::time_point now) {
  std::map<std::string, std::vector<PendingEvent>, std::less<>> waiting;
  {
    std::lock_guard lock(mutex_);
    // Swapping keeps the lock short: scripts are built after it is released, and events added
    // meanwhile go to the next flush.
    waiting.swap(pending_);
    flush_scheduled_ = false;
    last_flush_ = now;
  }
  std::vector<Delivery> deliveries;
  for (auto& [window, events] : waiting) {
    if (events.empty()) continue;
    Delivery delivery{window, {}};
    if (frame_.count() == 0) {
      for (const auto& event : events) delivery.scripts.push_back(event_flush_script(std::span(&event, 1)));
    } else {
      delivery.scripts.push_back(event_flush_script(events));
    }
    deliveries.push_back(std::move(delivery));
  }
  return deliveries;
}

}  // namespace loftwise::bridge

#include "shell/tracer_queue.hpp"

namespace loftwise::shell {

std::optional<std::string> TracerQueue::post(std::string script) {
  if (busy_) {
    waiting_.push_back(std::move(script));
    return std::nullopt;
  }
  busy_ = true;
  started_ = false;
  ++ticket_;
  return script;
}

void TracerQueue::load_started() {
  if (busy_) started_ = true;
}

std::optional<std::string> TracerQueue::load_finished() {
  if (!busy_ || !started_) return std::nullopt;
  return next();
}

std::optional<std::string> TracerQueue::time_limit_passed(std::uint64_t ticket) {
  if (!busy_ || ticket != ticket_) return std::nullopt;
  return next();
}

std::optional<std::string> TracerQueue::next() {
  busy_ = false;
  if (waiting_.empty()) return std::nullopt;
  std::string script = std::move(waiting_.front());
  waiting_.pop_front();
  return post(std::move(script));
}

}  // namespace loftwise::shell

#pragma once
// The order of the tracer window's scripts. Each script the tracer is given navigates it to a
// tracking page; a navigation started while the previous one is still loading cancels it, so
// stages posted a few milliseconds apart (a fast installation) would never reach the tracking
// server. The queue runs one script at a time: the next once the page the previous one opened
// has finished loading (or failed), or once its time limit has passed. None is dropped.
//
// Pure bookkeeping; the GTK shell feeds it the view's load events and runs what it returns.
#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>

namespace loftwise::shell {

class TracerQueue {
 public:
  // How long one load may hold up the next script.
  static constexpr std::chrono::seconds time_limit{10};

  // The window starts busy: it is loading its own first page, or loads it when its first
  // script arrives (the shells open the tracer so); scripts wait until that load has ended.
  TracerQueue() = default;

  // A script to run: given back at once when the window is idle (it is busy from then on),
  // else kept in order behind the others.
  std::optional<std::string> post(std::string script);

  // The window started loading a page.
  void load_started();

  // The window's load finished or failed: the next script to run, if any. A finish that comes
  // before the current script's load has started belongs to an older load (one the current
  // script's navigation cancelled) and is ignored.
  std::optional<std::string> load_finished();

  // The time limit of the load with this ticket passed: the next script, if that load is
  // still the current one.
  std::optional<std::string> time_limit_passed(std::uint64_t ticket);

  // Identifies the current load, for its time limit.
  std::uint64_t ticket() const { return ticket_; }
  bool busy() const { return busy_; }
  std::size_t waiting() const { return waiting_.size(); }

 private:
  std::optional<std::string> next();

  std::deque<std::string> waiting_;
  bool busy_ = true;
  bool started_ = true;  // the first page's load is under way
  std::uint64_t ticket_ = 0;
};

}  // namespace loftwise::shell

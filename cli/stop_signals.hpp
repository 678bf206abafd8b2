#pragma once
// SIGINT and SIGTERM as a request to stop the installation. The signals are blocked in every
// thread (block_stop_signals, first thing in main, before any thread starts, so that every
// thread inherits the mask) and taken by one thread of the command line's own, which
// requests a stop instead of letting the default action end the process halfway through a
// write.
#include <atomic>
#include <csignal>
#include <stop_token>
#include <thread>

namespace loftwise::cli {

// Blocks SIGINT and SIGTERM in the calling thread and so in every thread it starts later.
void block_stop_signals();

// The exit code shells expect of a process that a signal ended: 128 + its number (130 for
// SIGINT, 143 for SIGTERM).
constexpr int exit_code_for_signal(int signal_number) { return 128 + signal_number; }

// Waits for SIGINT or SIGTERM on a thread of its own while it exists. The first one requests
// `stop` and is remembered; later ones change nothing. The thread ends, within about a
// tenth of a second, when this is destroyed.
class StopSignalWatcher {
 public:
  explicit StopSignalWatcher(std::stop_source stop);
  StopSignalWatcher(const StopSignalWatcher&) = delete;
  StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  // The signal that requested the stop, or 0.
  int received() const { return received_.load(); }

 private:
  std::atomic<int> received_{0};
  std::jthread waiter_;  // last: it uses the members above
};

}  // namespace loftwise::cli

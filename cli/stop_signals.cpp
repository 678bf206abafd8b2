#include "stop_signals.hpp"

#include <pthread.h>

#include <cerrno>
#include <ctime>

namespace loftwise::cli {
namespace {

sigset_t stop_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void block_stop_signals() {
  sigset_t set = stop_signal_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

StopSignalWatcher::StopSignalWatcher(std::stop_source stop)
    : waiter_([this, stop](const std::stop_token& own) mutable {
        const sigset_t set = stop_signal_set();
        // sigwait cannot be interrupted by the program's own end; a short wait, repeated,
        // lets this thread notice it is no longer wanted.
        const timespec poll{0, 100'000'000};
        while (!own.stop_requested()) {
          siginfo_t info;
          int number = sigtimedwait(&set, &info, &poll);
          if (number < 0) continue;  // EAGAIN (nothing came) or EINTR
          int none = 0;
          if (received_.compare_exchange_strong(none, number)) stop.request_stop();
        }
      }) {}

}  // namespace loftwise::cli

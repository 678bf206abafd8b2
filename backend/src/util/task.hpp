#pragma once
// A task is a thread of its own; its join handle is a std::future. An exception escaping a
// task is what "ended abnormally" means, and join() turns it into an error value.
#include <exception>
#include <future>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>

#include "util/error.hpp"

namespace loftwise::util {

template <class Function>
auto spawn(Function&& function) {
  return std::async(std::launch::async, std::forward<Function>(function));
}

inline std::string describe_exception(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& exception) {
    return std::string("task failed: ") + exception.what();
  } catch (...) {
    return "task failed: unknown failure";
  }
}

// Waits for a task. A task that ended abnormally gives an error with the failure's text.
template <class T>
Result<T> join(std::future<T>& task) {
  try {
    if constexpr (std::is_void_v<T>) {
      task.get();
      return {};
    } else {
      return task.get();
    }
  } catch (...) {
    return std::unexpected(Error(describe_exception(std::current_exception())));
  }
}

// Lets a task run on after its caller has stopped caring about it: the future's destructor
// would otherwise wait for the thread.
template <class Function>
void spawn_detached(Function&& function) {
  std::thread(std::forward<Function>(function)).detach();
}

}  // namespace loftwise::util

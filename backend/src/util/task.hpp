#pragma once
// A task is a thread of its own, owned by whoever started it: a std::future (spawn, join)
// when the starter waits for its result, a TaskGroup when the starter only needs to stop the
// tasks and wait for their end. An exception escaping a task is what "ended abnormally"
// means, and join() turns it into an error value. No task is ever left to run on by itself.
#include <atomic>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace loftwise::util {

template <class Function>
auto spawn(Function&& function) {
  return std::async(std::launch::async, std::forward<Function>(function));
}

inline std::string describe_exception(const std::exception_ptr& failure) {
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

// A stop requested as soon as either of two tokens is (a task stopped both by its own owner
// and by the run it belongs to). Lives on the stack of whoever uses token().
class LinkedStop {
 public:
  LinkedStop(std::stop_token first, std::stop_token second)
      : first_(std::move(first), Request{&source_}), second_(std::move(second), Request{&source_}) {}
  LinkedStop(const LinkedStop&) = delete;
  LinkedStop& operator=(const LinkedStop&) = delete;
  std::stop_token token() const { return source_.get_token(); }
  void request_stop() { source_.request_stop(); }

 private:
  struct Request {
    std::stop_source* source;
    void operator()() const { source->request_stop(); }
  };
  std::stop_source source_;  // first: the callbacks may use it as they are made
  std::stop_callback<Request> first_;
  std::stop_callback<Request> second_;
};

// The tasks one owner started and waits for: each runs on a std::jthread and is handed the
// group's stop token, so that the owner can ask all of them to stop at once (a quit, a
// signal) and then wait until every one has ended. Nothing outlives the owner: its
// destructor asks them to stop and joins them. A task that asks the group to stop (quit_app
// does) may do so from inside; only the joining must come from outside the group's tasks.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { stop_and_join(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts `function(std::stop_token)` as a task of the group. False, and nothing started,
  // once the group has been stopped: the program is ending. The threads of tasks that have
  // ended are joined here, so that a long-running program does not collect them.
  template <class Function>
  bool start(Function&& function) {
    std::lock_guard lock(mutex_);
    if (stop_.stop_requested()) return false;
    std::erase_if(tasks_, [](Task& task) {
      if (!task.ended->load()) return false;
      task.thread.join();
      return true;
    });
    auto ended = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(
        Task{ended, std::jthread([ended, stop = stop_.get_token(), function = std::forward<Function>(function)]() mutable {
               struct MarkEnded {
                 std::atomic<bool>& ended;
                 ~MarkEnded() { ended.store(true); }
               } mark{*ended};
               function(stop);
             })});
    return true;
  }

  // Asks every task, running or still to be started, to stop. Any thread, a task included.
  void request_stop() { stop_.request_stop(); }

  // Asks every task to stop and waits until all have ended. Not from one of the tasks.
  void stop_and_join() {
    std::vector<Task> ending;
    {
      std::lock_guard lock(mutex_);
      stop_.request_stop();
      ending.swap(tasks_);
    }
    for (auto& task : ending) {
      if (task.thread.joinable()) task.thread.join();
    }
  }

 private:
  struct Task {
    std::shared_ptr<std::atomic<bool>> ended;
    std::jthread thread;
  };
  std::mutex mutex_;
  std::stop_source stop_;
  std::vector<Task> tasks_;
};

}  // namespace loftwise::util

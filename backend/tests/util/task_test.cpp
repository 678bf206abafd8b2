// Task ownership: a group's tasks share one stop, end when it is requested and are waited
// for; nothing started after the group's end runs.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

#include "util/task.hpp"

namespace loftwise::util {
namespace {

using namespace std::chrono_literals;

// Blocks until the token's stop is requested, as a task waiting on the network would.
void wait_for_stop(std::stop_token stop) {
  std::mutex lock;
  std::condition_variable_any never;
  std::unique_lock held(lock);
  never.wait(held, stop, [] { return false; });
}

TEST(TaskGroup, StopAndJoinEndsEveryTaskBeforeItReturns) {
  std::atomic<int> ended{0};
  TaskGroup group;
  for (int index = 0; index < 3; ++index) {
    ASSERT_TRUE(group.start([&ended](std::stop_token stop) {
      wait_for_stop(stop);
      std::this_thread::sleep_for(50ms);  // a task that takes a moment to wind down
      ++ended;
    }));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ended.load(), 0);
  group.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, DestructorStopsAndJoins) {
  std::atomic<bool> ended{false};
  {
    TaskGroup group;
    group.start([&ended](std::stop_token stop) {
      wait_for_stop(stop);
      ended = true;
    });
  }
  EXPECT_TRUE(ended.load());
}

// quit_app's way: one task asks the group to stop; the others see it, and the group can
// still be joined from outside.
TEST(TaskGroup, ATaskMayStopItsGroup) {
  std::atomic<bool> other_stopped{false};
  TaskGroup group;
  group.start([&other_stopped](std::stop_token stop) {
    wait_for_stop(stop);
    other_stopped = true;
  });
  group.start([&group](std::stop_token) { group.request_stop(); });
  group.stop_and_join();
  EXPECT_TRUE(other_stopped.load());
}

TEST(TaskGroup, NothingStartsOnceTheGroupHasStopped) {
  std::atomic<bool> ran{false};
  TaskGroup group;
  group.stop_and_join();
  EXPECT_FALSE(group.start([&ran](std::stop_token) { ran = true; }));
  group.stop_and_join();
  EXPECT_FALSE(ran.load());
}

TEST(LinkedStop, EitherTokenStopsIt) {
  struct Case {
    const char* label;
    bool stop_first;
    bool stop_second;
    bool stopped;
  };
  const Case cases[] = {{"neither", false, false, false}, {"first", true, false, true}, {"second", false, true, true}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.label);
    std::stop_source first, second;
    LinkedStop linked(first.get_token(), second.get_token());
    if (each.stop_first) first.request_stop();
    if (each.stop_second) second.request_stop();
    EXPECT_EQ(linked.token().stop_requested(), each.stopped);
  }
  // A token stopped before the link is made stops it at once.
  std::stop_source already;
  already.request_stop();
  LinkedStop linked(already.get_token(), {});
  EXPECT_TRUE(linked.token().stop_requested());
}

}  // namespace
}  // namespace loftwise::util

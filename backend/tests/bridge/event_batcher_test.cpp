// The per-frame event batching shared by the window shells: pacing of flushes, order per
// window, windows that go away, and senders on several threads.
#include <gtest/gtest.h>

#include <thread>

#include "bridge/event_batcher.hpp"

namespace loftwise::shell {
namespace {

using std::chrono::milliseconds;
using Clock = bridge::EventBatcher::Clock;

const std::vector<std::string> main_only = {"main"};
// Upper case sorts before lower case in byte order, so the deliveries expected below have the same
// order whether windows are kept as first named or sorted by name.
const std::vector<std::string> both = {"TRACER_WINDOW", "main"};

// Time points are passed in, so pacing is checked without sleeping. add answers with a delay when
// the caller has to schedule a flush, and with nullopt when one is already asked for.
TEST(EventBatcher, AskedForOneFlushPerFrameAtMost) {
  bridge::EventBatcher batcher(milliseconds(16));
  Clock::time_point start = Clock::now();
  // The first event of a quiet period goes out at once; the rest of the frame joins it.
  EXPECT_EQ(batcher.add(main_only, "a", "1", start), milliseconds(0));
  EXPECT_EQ(batcher.add(main_only, "b", "2", start + milliseconds(1)), std::nullopt);
  // Taking ends the pending request and sets the moment from which the next frame is measured.
  batcher.take(start + milliseconds(2));
  // Soon after a flush, the next one waits for the end of its frame, rounded up.
  struct Case {
    Clock::duration after_flush;
    milliseconds delay;
  };
  // At 5.5 ms after a flush, 10.5 ms of the 16 are left. That becomes 11, since 10 would flush
  // half a millisecond before the frame is over. From 16 ms on there is nothing left to wait for.
  const Case cases[] = {
      {milliseconds(0), milliseconds(16)},
      {std::chrono::microseconds(5500), milliseconds(11)},
      {milliseconds(16), milliseconds(0)},
      {milliseconds(500), milliseconds(0)},
  };
  for (const auto& [after_flush, delay] : cases) {
    Clock::time_point flushed = Clock::now();
    // This also clears the events of the previous round; otherwise a flush would still be pending
    // and the first add would return nullopt.
    batcher.take(flushed);
    EXPECT_EQ(batcher.add(main_only, "c", "3", flushed + after_flush), delay);
    EXPECT_EQ(batcher.add(both, "d", "4", flushed + after_flush), std::nullopt);
  }
}

// The events for both windows are interleaved with one for "main" alone, so a shared queue or a
// wrong order would show in the exact script text.
TEST(EventBatcher, EachWindowGetsItsEventsInOrderInOneScript) {
  bridge::EventBatcher batcher(milliseconds(16));
  batcher.add(both, "install_state_changed", R"({"progress":1})");
  batcher.add(main_only, "loftwise://close-requested", "null");
  batcher.add(both, "install_finished", R"({"error":false})");
  auto deliveries = batcher.take();
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0].window, "TRACER_WINDOW");
  EXPECT_EQ(deliveries[0].scripts,
            std::vector<std::string>{bridge::event_flush_script(std::vector<bridge::PendingEvent>{
                {"install_state_changed", R"({"progress":1})"}, {"install_finished", R"({"error":false})"}})});
  EXPECT_EQ(deliveries[1].window, "main");
  EXPECT_EQ(deliveries[1].scripts, std::vector<std::string>{bridge::event_flush_script(
                                       std::vector<bridge::PendingEvent>{{"install_state_changed", R"({"progress":1})"},
                                                                         {"loftwise://close-requested", "null"},
                                                                         {"install_finished", R"({"error":false})"}})});
  // Taking empties the queues, and a window without events gets no delivery at all, not an empty
  // script.
  EXPECT_TRUE(batcher.take().empty());
}

TEST(EventBatcher, ForgottenWindowsGetNothingAndOthersKeepTheirs) {
  bridge::EventBatcher batcher(milliseconds(16));
  batcher.add(both, "install_state_changed", "{}");
  batcher.forget("main");
  // A name the batcher has not seen must be accepted without effect on the other windows.
  batcher.forget("never there");
  auto deliveries = batcher.take();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].window, "TRACER_WINDOW");
}

// A zero frame stops events from sharing a script, but the rule of one request at a time stays:
// the second add returns nullopt, and one take then hands over both scripts.
TEST(EventBatcher, ZeroFrameHandsOverEveryEventInAScriptOfItsOwn) {
  bridge::EventBatcher batcher(milliseconds(0));
  Clock::time_point now = Clock::now();
  EXPECT_EQ(batcher.add(main_only, "a", "1", now), milliseconds(0));
  EXPECT_EQ(batcher.add(main_only, "b", "2", now), std::nullopt);
  auto deliveries = batcher.take(now);
  ASSERT_EQ(deliveries.size(), 1u);
  ASSERT_EQ(deliveries[0].scripts.size(), 2u);
  EXPECT_EQ(deliveries[0].scripts[1], bridge::event_flush_script(std::vector<bridge::PendingEvent>{{"b", "2"}}));
  EXPECT_EQ(batcher.add(main_only, "c", "3", now), milliseconds(0));
}

// An event without a receiver must not count as a pending flush. If it did, the add for "main" at
// the end would return nullopt and nobody would schedule its delivery.
TEST(EventBatcher, NoWindowSchedulesNothing) {
  bridge::EventBatcher batcher(milliseconds(16));
  EXPECT_EQ(batcher.add({}, "a", "1"), std::nullopt);
  EXPECT_TRUE(batcher.take().empty());
  EXPECT_TRUE(batcher.add(main_only, "b", "2").has_value());
}

TEST(EventBatcher, SendersOnManyThreadsKeepTheirOwnOrderAndOneFlushIsAskedAtATime) {
  bridge::EventBatcher batcher(milliseconds(16));
  constexpr int senders = 4;
  constexpr int per_sender = 2000;
  std::atomic<int> schedules = 0;
  // Written by the flusher alone and read after it has been joined, so it needs no lock.
  std::vector<bridge::PendingEvent> seen;
  std::atomic<bool> sending = true;
  std::thread flusher([&] {
    // Takes whatever is there, as the shell's timer would, until the senders are done.
    while (true) {
      // The flag is read before taking, so events added before it fell are still caught by this
      // last round. Read afterwards, it could end the loop with events left behind.
      bool last = !sending.load();
      for (auto& delivery : batcher.take()) {
        for (auto& script : delivery.scripts) seen.push_back({delivery.window, std::move(script)});
      }
      if (last) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> threads;
  for (int sender = 0; sender < senders; ++sender) {
    threads.emplace_back([&, sender] {
      for (int index = 0; index < per_sender; ++index) {
        if (batcher.add(main_only, "e", std::to_string(sender) + ":" + std::to_string(index))) ++schedules;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  sending = false;
  flusher.join();
  // Every payload arrives once, and each sender's payloads in the order it sent them.
  std::vector<int> next(senders, 0);
  int received = 0;
  for (const auto& [window, script] : seen) {
    // The searched text is five characters long, so at + 5 is where the payload begins: "e","2:17"
    // gives sender 2 and index 17.
    for (std::size_t at = script.find("\"e\",\""); at != std::string::npos; at = script.find("\"e\",\"", at + 1)) {
      auto start = at + 5;
      auto colon = script.find(':', start);
      auto end = script.find('"', colon);
      int sender = std::stoi(script.substr(start, colon - start));
      int index = std::stoi(script.substr(colon + 1, end - colon - 1));
      EXPECT_EQ(index, next[sender]) << "sender " << sender;
      next[sender] = index + 1;
      ++received;
    }
  }
  EXPECT_EQ(received, senders * per_sender);
  EXPECT_GE(schedules.load(), 1);
  // With one window, a take that finds events adds one script to seen, so requests cannot
  // outnumber those flushes by more than the one allowed here.
  EXPECT_LE(schedules.load(), static_cast<int>(seen.size()) + 1);
}

}  // namespace
}  // namespace loftwise::shell

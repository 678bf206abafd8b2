// The tracer's scripts run one navigation at a time, in order, none dropped.
#include "shell/tracer_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace loftwise::shell {
namespace {

// Drives a queue as the GTK shell does and records the scripts in the order they ran.
struct Tracer {
  TracerQueue queue;
  std::vector<std::string> ran;
  void run(std::optional<std::string> script) {
    if (script) ran.push_back(*script);
  }
  void post(const std::string& script) { run(queue.post(script)); }
  void load() {  // the page the last script opened loads to its end
    queue.load_started();
    run(queue.load_finished());
  }
};

TEST(TracerQueue, ScriptsWaitForTheFirstPageThenRunOneLoadAtATime) {
  Tracer tracer;
  for (const char* stage : {"Parsing", "Downloading", "Installing", "success"}) tracer.post(stage);
  EXPECT_TRUE(tracer.ran.empty());  // the blank page is still loading
  tracer.run(tracer.queue.load_finished());
  EXPECT_EQ(tracer.ran, std::vector<std::string>{"Parsing"});
  tracer.load();
  tracer.load();
  tracer.load();
  EXPECT_EQ(tracer.ran, (std::vector<std::string>{"Parsing", "Downloading", "Installing", "success"}));
  EXPECT_TRUE(tracer.queue.busy());  // "success" is loading
  tracer.load();
  EXPECT_FALSE(tracer.queue.busy());
  tracer.load();  // a stray load event of an idle window changes nothing
  EXPECT_EQ(tracer.ran.size(), 4u);
  tracer.post("error");  // idle: runs at once
  EXPECT_EQ(tracer.ran.back(), "error");
  EXPECT_TRUE(tracer.queue.busy());
}

TEST(TracerQueue, AFinishBeforeTheNextLoadStartedBelongsToTheLoadItCancelled) {
  Tracer tracer;
  tracer.run(tracer.queue.load_finished());
  tracer.post("first");
  tracer.post("second");
  tracer.post("third");
  // "first" never finished; its time limit lets "second" go ahead, whose navigation cancels
  // the hanging load: that load's finish comes before "second" has started and is ignored.
  tracer.queue.load_started();
  tracer.run(tracer.queue.time_limit_passed(tracer.queue.ticket()));
  EXPECT_EQ(tracer.ran, (std::vector<std::string>{"first", "second"}));
  tracer.run(tracer.queue.load_finished());
  EXPECT_EQ(tracer.ran.size(), 2u);
  tracer.load();
  EXPECT_EQ(tracer.ran, (std::vector<std::string>{"first", "second", "third"}));
}

TEST(TracerQueue, OnlyTheCurrentLoadsTimeLimitCounts) {
  Tracer tracer;
  tracer.run(tracer.queue.load_finished());
  tracer.post("a");
  auto ticket_of_a = tracer.queue.ticket();
  tracer.post("b");
  tracer.load();  // "a" loaded in time; "b" runs
  tracer.post("c");
  tracer.run(tracer.queue.time_limit_passed(ticket_of_a));  // a's limit, long after: nothing
  EXPECT_EQ(tracer.ran, (std::vector<std::string>{"a", "b"}));
  tracer.run(tracer.queue.time_limit_passed(tracer.queue.ticket()));  // b never loads: c goes ahead
  EXPECT_EQ(tracer.ran, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(tracer.queue.waiting(), 0u);
}

}  // namespace
}  // namespace loftwise::shell

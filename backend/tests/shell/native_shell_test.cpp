// The shell both platforms share: which window a script, an event or a close request reaches,
// in which order, what is refused once a window is closing, and how the run ends. The native
// calls are recorded instead of made, and the main loop runs when the test says so.
#include "shell/native_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "util/logging.hpp"

namespace loftwise::shell {
namespace {

using namespace std::chrono_literals;

// Every native call of every window, in order: "<label> <call> [<argument>]". A loaded page
// becomes the view's address at once, as when its load has committed.
struct NativeCalls {
  std::mutex mutex;
  std::vector<std::string> calls;

  void add(std::string call) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }
};

class RecordingWindow final : public NativeWindow {
 public:
  RecordingWindow(std::string label, NativeCalls& calls, std::string* address)
      : label_(std::move(label)), calls_(calls), address_(address) {}

  void load(const std::string& url) override {
    *address_ = url;
    calls_.add(label_ + " load " + url);
  }
  void evaluate(const std::string& script) override { calls_.add(label_ + " evaluate " + script); }
  std::string address() const override { return *address_; }
  void show() override { calls_.add(label_ + " show"); }
  void set_size(int width, int height) override {
    calls_.add(label_ + " size " + std::to_string(width) + "x" + std::to_string(height));
  }
  void destroy() override { calls_.add(label_ + " destroy"); }
  void end_web_process() override { calls_.add(label_ + " end"); }

 private:
  std::string label_;
  NativeCalls& calls_;
  std::string* address_;
};

// The platform, by hand: work handed over waits until the test runs it, and each window's
// native calls are recorded.
class ManualBackend final : public NativeBackend {
 public:
  ManualBackend(NativeCalls& calls, std::map<std::string, std::string>& addresses) : calls_(calls), addresses_(addresses) {}

  void attach(NativeShell&) override {}

  Result<std::unique_ptr<NativeWindow>> make_window(const WindowOptions& options) override {
    return std::make_unique<RecordingWindow>(options.label, calls_, &addresses_[options.label]);
  }

  bool loads_page_with_first_script() const override { return true; }

  // The first work, then whatever it hands over; the loop "ends" when nothing is left.
  void run_loop(std::function<void()> first) override {
    first();
    run();
  }

  void quit_loop() override { ++quits; }
  int quits = 0;

  void on_main_loop(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queued_.push_back(std::move(work));
    arrived_.notify_all();
  }

  void after(std::chrono::milliseconds delay, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    timers_.push_back({delay, std::move(work)});
    arrived_.notify_all();
  }

  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  // Runs the work handed over so far, and the work that hands over in turn.
  void run() {
    while (auto work = take_queued()) (*work)();
  }

  // Runs the timers started so far whose delay is at most `longest`, then the work they
  // hand over. Returns how many ran.
  int run_timers(std::chrono::milliseconds longest) {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lock(mutex_);
      for (auto timer = timers_.begin(); timer != timers_.end();) {
        if (timer->delay <= longest) {
          due.push_back(std::move(timer->work));
          timer = timers_.erase(timer);
        } else {
          ++timer;
        }
      }
    }
    for (auto& work : due) work();
    run();
    return static_cast<int>(due.size());
  }

  std::vector<std::chrono::milliseconds> timer_delays() const {
    std::lock_guard lock(mutex_);
    std::vector<std::chrono::milliseconds> delays;
    for (const auto& timer : timers_) delays.push_back(timer.delay);
    return delays;
  }

  // Waits until another thread has handed over work.
  bool wait_for_work(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, timeout, [&] { return !queued_.empty(); });
  }

 private:
  struct Timer {
    std::chrono::milliseconds delay;
    std::function<void()> work;
  };

  std::optional<std::function<void()>> take_queued() {
    std::lock_guard lock(mutex_);
    if (queued_.empty()) return std::nullopt;
    auto work = std::move(queued_.front());
    queued_.pop_front();
    return work;
  }

  NativeCalls& calls_;
  std::map<std::string, std::string>& addresses_;
  std::thread::id main_thread_ = std::this_thread::get_id();
  mutable std::mutex mutex_;
  std::condition_variable arrived_;
  std::deque<std::function<void()>> queued_;
  std::vector<Timer> timers_;
};

constexpr const char* app_page = "loftwise://app/index.html";
constexpr const char* trace_page = "loftwise://app/trace.html";

struct ShellTest : ::testing::Test {
  NativeCalls native;
  std::map<std::string, std::string> addresses;  // each window's current address
  std::unique_ptr<ManualBackend> backend = std::make_unique<ManualBackend>(native, addresses);
  ManualBackend& loop = *backend;
  NativeShell shell{std::move(backend), ShellOptions{}};

  void open(const std::string& label, const std::string& url = app_page, bool visible = true, bool waits = false) {
    WindowOptions options;
    options.label = label;
    options.url = url;
    options.visible = visible;
    options.load_on_first_script = waits;
    ASSERT_TRUE(shell.open_window(options));
  }

  // The tracer as start-up opens it: hidden, its page loaded with its first script.
  void open_tracer() { open(std::string(bridge::tracer_window), trace_page, false, true); }

  // Runs the loop and the event frame.
  void run_frame() {
    loop.run();
    loop.run_timers(16ms);
  }

  // The answer a message got, once the loop has run.
  std::optional<Result<std::string>> send(const std::string& label, std::string_view message) {
    std::optional<Result<std::string>> answer;
    shell.receive(label, message, [&](Result<std::string> result) { answer = std::move(result); });
    loop.run();
    return answer;
  }
};

// ---- opening --------------------------------------------------------------------------------

TEST_F(ShellTest, OpeningLoadsAndShowsOnlyWhatItIsAskedTo) {
  open("main");
  open("hidden", app_page, false);
  open_tracer();
  EXPECT_EQ(native.taken(), (std::vector<std::string>{"main load loftwise://app/index.html", "main show",
                                                      "hidden load loftwise://app/index.html"}));

  struct Case {
    const char* label;
    bool waits;
    const char* refusal;
  } cases[] = {
      {"main", false, "a window labelled main exists"},
      {"other", true, "only the tracer window can wait for its first script to load its page"},
  };
  for (const auto& c : cases) {
    WindowOptions options;
    options.label = c.label;
    options.load_on_first_script = c.waits;
    auto allowed = shell.open_window(options);
    ASSERT_FALSE(allowed) << c.label;
    EXPECT_EQ(allowed.error().text(), c.refusal);
  }
}

// ---- events -----------------------------------------------------------------------------------

TEST_F(ShellTest, EventsReachTheAppsOwnPagesInOrderOnceAFrame) {
  EXPECT_EQ(shell.emit("early", "1").error().text(), "no window to send the event to");
  open("main");
  open("foreign");
  addresses["foreign"] = "https://tracker.example/page";  // a page of another origin
  native.taken();

  ASSERT_TRUE(shell.emit("first", "1"));
  ASSERT_TRUE(shell.emit("second", "2"));
  EXPECT_EQ(loop.timer_delays().size(), 1u);  // one flush for the frame
  EXPECT_TRUE(native.taken().empty());

  run_frame();
  auto calls = native.taken();
  ASSERT_EQ(calls.size(), 1u);  // one script for the whole frame, and none for the foreign page
  EXPECT_TRUE(calls[0].starts_with("main evaluate "));
  auto first = calls[0].find("first");
  auto second = calls[0].find("second");
  ASSERT_NE(first, std::string::npos);
  ASSERT_NE(second, std::string::npos);
  EXPECT_LT(first, second);
}

TEST_F(ShellTest, AClosingWindowGetsNoEventsQueuedBeforeItsClose) {
  open("main");
  open("side");
  native.taken();
  ASSERT_TRUE(shell.emit("progress", "1"));
  ASSERT_TRUE(shell.close_window("side"));
  run_frame();
  auto calls = native.taken();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "side destroy");
  EXPECT_TRUE(calls[1].starts_with("main evaluate ")) << calls[1];

  ASSERT_TRUE(shell.close_window("main"));
  EXPECT_EQ(shell.emit("late", "1").error().text(), "no window to send the event to");
}

// ---- scripts ------------------------------------------------------------------------------------

TEST_F(ShellTest, ScriptsAreRefusedForWindowsThatAreGoneOrClosing) {
  open("main");
  open("closing");
  ASSERT_TRUE(shell.run_script("closing", "before();"));  // handed over before the close
  ASSERT_TRUE(shell.close_window("closing"));
  for (const char* label : {"closing", "never-opened"}) {
    auto refused = shell.run_script(label, "x();");
    ASSERT_FALSE(refused) << label;
    EXPECT_EQ(refused.error().text(), "window not found");
    EXPECT_FALSE(shell.has_window(label));
    EXPECT_EQ(shell.close_window(label).error().text(), "window not found");
  }
  EXPECT_TRUE(shell.has_window("main"));
  native.taken();
  loop.run();
  // The script handed over before the close never reaches the window, which goes once.
  EXPECT_EQ(native.taken(), std::vector<std::string>{"closing destroy"});
  ASSERT_TRUE(shell.run_script("main", "after();"));
  loop.run();
  EXPECT_EQ(native.taken(), std::vector<std::string>{"main evaluate after();"});
}

TEST_F(ShellTest, TheTracerLoadsItsPageWithItsFirstScriptAndNavigatesOnceALoad) {
  open_tracer();
  EXPECT_TRUE(native.taken().empty());  // no page, no web process yet
  const std::string tracer(bridge::tracer_window);

  ASSERT_TRUE(shell.run_script(tracer, "go('Parsing')"));
  ASSERT_TRUE(shell.run_script(tracer, "go('Downloading')"));
  ASSERT_TRUE(shell.run_script(tracer, "go('success')"));
  loop.run();
  // The page is loaded once, and the scripts wait for it.
  EXPECT_EQ(native.taken(), std::vector<std::string>{"TRACER_WINDOW load loftwise://app/trace.html"});

  shell.page_load_ended(tracer);
  EXPECT_EQ(native.taken(), std::vector<std::string>{"TRACER_WINDOW evaluate go('Parsing')"});
  shell.page_load_started(tracer);
  shell.page_load_ended(tracer);
  EXPECT_EQ(native.taken(), std::vector<std::string>{"TRACER_WINDOW evaluate go('Downloading')"});

  // A tracking page that never ends its load holds the next one up for the time limit only.
  EXPECT_EQ(loop.run_timers(9s), 0);
  EXPECT_TRUE(native.taken().empty());
  EXPECT_GE(loop.run_timers(std::chrono::duration_cast<std::chrono::milliseconds>(TracerQueue::time_limit)), 1);
  EXPECT_EQ(native.taken(), std::vector<std::string>{"TRACER_WINDOW evaluate go('success')"});

  // Another window's load events do not move the tracer.
  ASSERT_TRUE(shell.run_script(tracer, "go('more')"));
  loop.run();
  open("main");
  native.taken();
  shell.page_load_started("main");
  shell.page_load_ended("main");
  EXPECT_TRUE(native.taken().empty());
}

// ---- close requests and the main window's end -------------------------------------------------------

TEST_F(ShellTest, AUserCloseGoesToThePageThatAskedElseClosesAndTheMainWindowEndsTheProgram) {
  struct Case {
    const char* label;
    bool intercepted;
    bool offered;
    std::optional<int> exit_code;
  } cases[] = {
      {"main", true, true, std::nullopt},
      {"main", false, false, 0},
      {"side", true, true, std::nullopt},
      {"side", false, false, std::nullopt},
  };
  for (const auto& c : cases) {
    NativeCalls case_native;
    std::map<std::string, std::string> case_addresses;
    auto case_backend = std::make_unique<ManualBackend>(case_native, case_addresses);
    ManualBackend& case_loop = *case_backend;
    NativeShell case_shell(std::move(case_backend), ShellOptions{});
    WindowOptions options;
    options.label = c.label;
    options.url = app_page;
    ASSERT_TRUE(case_shell.open_window(options));
    case_native.taken();
    if (c.intercepted) {
      std::optional<Result<std::string>> answer;
      case_shell.receive(c.label, R"({"shell":"intercept_close","args":{"enabled":true}})",
                         [&](Result<std::string> r) { answer = r; });
      ASSERT_TRUE(answer && *answer && **answer == "null");
    }
    SCOPED_TRACE(std::string(c.label) + (c.intercepted ? ", intercepted" : ""));
    bool offered = case_shell.offer_close_to_page(c.label);
    if (!offered) case_shell.user_closed(c.label);
    case_loop.run();
    case_loop.run_timers(16ms);
    auto calls = case_native.taken();
    EXPECT_EQ(offered, c.offered);
    if (c.offered) {
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_NE(calls[0].find(bridge::close_requested_event), std::string::npos) << calls[0];
      EXPECT_TRUE(case_shell.has_window(c.label));
    } else {
      EXPECT_EQ(calls, std::vector<std::string>{std::string(c.label) + " destroy"});
      EXPECT_FALSE(case_shell.has_window(c.label));
    }
    EXPECT_EQ(case_shell.exit_code(), c.exit_code);
    EXPECT_EQ(case_loop.quits, c.exit_code ? 1 : 0);
  }
}

TEST_F(ShellTest, ANewPageOrAnEndedOneMustAskAgainToBeToldOfCloseRequests) {
  open("main");
  const std::string intercept = R"({"shell":"intercept_close","args":{"enabled":true}})";
  for (auto change : std::vector<std::function<void()>>{[&] { shell.page_load_started("main"); },
                                                        [&] { shell.page_process_ended("main", "crashed"); }}) {
    ASSERT_TRUE(send("main", intercept));
    change();
    EXPECT_FALSE(shell.offer_close_to_page("main"));
  }
  ASSERT_TRUE(send("main", intercept));
  EXPECT_TRUE(shell.offer_close_to_page("main"));
}

TEST_F(ShellTest, ThePageLettingItsMainWindowCloseIsAnsweredThenEndsTheProgram) {
  open("main");
  native.taken();
  auto answer = send("main", R"({"shell":"close"})");
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(**answer, "null");
  EXPECT_EQ(native.taken(), std::vector<std::string>{"main destroy"});
  EXPECT_EQ(shell.exit_code(), 0);
}

// ---- the page's messages --------------------------------------------------------------------------

TEST_F(ShellTest, OnlyAViewWhoseCommittedAndCurrentPagesAreTheAppsMayCall) {
  struct Case {
    const char* committed;
    const char* current;
    bool allowed;
    const char* shown;
  } cases[] = {
      {app_page, app_page, true, app_page},
      {app_page, "https://evil.example/", false, "https://evil.example/"},  // moving on to another origin
      {"https://evil.example/", app_page, false, "https://evil.example/"},  // committed elsewhere
      {"", app_page, false, ""},                                            // nothing committed yet
  };
  open("main");
  for (const auto& c : cases) {
    shell.page_committed("main", c.committed);
    addresses["main"] = c.current;
    std::string shown;
    EXPECT_EQ(shell.shows_app_page("main", shown), c.allowed) << c.committed << " / " << c.current;
    EXPECT_EQ(shown, c.shown);
  }
  shell.page_committed("main", app_page);
  addresses["main"] = app_page;
  ASSERT_TRUE(shell.close_window("main"));
  std::string shown;
  EXPECT_FALSE(shell.shows_app_page("main", shown));  // closing: no page answers any more
  EXPECT_FALSE(shell.shows_app_page("never-opened", shown));
}

TEST_F(ShellTest, MessagesAreAnsweredOnceOnTheMainLoop) {
  open("main");
  native.taken();

  auto malformed = send("main", R"({"neither":"cmd nor shell"})");
  ASSERT_TRUE(malformed);
  EXPECT_FALSE(*malformed);

  auto unknown = send("main", R"({"cmd":"get_app_info","args":{}})");
  ASSERT_TRUE(unknown && !*unknown);
  EXPECT_EQ(unknown->error().text(), "command get_app_info not found");

  auto sized = send("main", R"({"shell":"set_size","args":{"width":640,"height":400}})");
  ASSERT_TRUE(sized && *sized);
  EXPECT_EQ(native.taken(), std::vector<std::string>{"main size 640x400"});
  auto sized_gone = send("gone", R"({"shell":"set_size","args":{"width":640,"height":400}})");
  ASSERT_TRUE(sized_gone && !*sized_gone);
  EXPECT_EQ(sized_gone->error().text(), "window not found");

  // A command answered from another thread: the answer waits for the main loop.
  std::thread answering;
  shell.set_command_handler([&](const bridge::CommandCall& call, bridge::CommandReply reply) {
    EXPECT_EQ(call.calling_window, "main");
    answering = std::thread([reply = std::move(reply), name = call.name]() mutable {
      reply(nlohmann::json{{"answered", name}});
    });
  });
  std::optional<Result<std::string>> answer;
  std::thread::id answered_on;
  shell.receive("main", R"({"cmd":"get_app_info","args":{}})", [&](Result<std::string> result) {
    answer = std::move(result);
    answered_on = std::this_thread::get_id();
  });
  ASSERT_TRUE(answering.joinable());
  answering.join();
  EXPECT_FALSE(answer);
  ASSERT_TRUE(loop.wait_for_work(5s));
  loop.run();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ(nlohmann::json::parse(**answer), (nlohmann::json{{"answered", "get_app_info"}}));
  EXPECT_EQ(answered_on, std::this_thread::get_id());
}

// A handler that answers a call twice (an answer, then a branch that falls through to "not
// found") must not end the window: the page keeps the first answer, the second is dropped
// with a warning naming the command, and nothing empty reaches the main loop.
TEST_F(ShellTest, ACommandAnsweredTwiceAnswersThePageOnceAndWarns) {
  open("main");
  const nlohmann::json first = "first";
  auto second = [] { return Result<nlohmann::json>(fail("command done not found")); };
  bridge::CommandReply kept;  // a reply the handler keeps to answer again later
  struct Case {
    const char* how;
    std::function<void(bridge::CommandReply)> answer_twice;
  } cases[] = {
      {"in the handler",
       [&](const bridge::CommandReply& reply) {
         reply(first);
         reply(second());
       }},
      {"through a copy of the reply",
       [&](const bridge::CommandReply& reply) {
         bridge::CommandReply copy = reply;
         copy(first);
         reply(second());
       }},
      {"from its task",
       [&](const bridge::CommandReply& reply) {
         std::thread([&, reply]() {
           reply(first);
           reply(second());
         }).join();
       }},
      {"from two tasks at once",
       [&](const bridge::CommandReply& reply) {
         std::promise<void> go;
         std::shared_future<void> started = go.get_future().share();
         auto answer = [&, reply, started] {
           started.wait();
           reply(first);
         };
         std::thread one(answer);
         std::thread other(answer);
         go.set_value();
         one.join();
         other.join();
       }},
      {"after the page had its answer",
       [&](bridge::CommandReply reply) {
         kept = std::move(reply);
         kept(first);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    logging::Capture log;
    kept = nullptr;
    shell.set_command_handler([&](const bridge::CommandCall&, bridge::CommandReply reply) { c.answer_twice(std::move(reply)); });
    std::vector<Result<std::string>> answers;
    shell.receive("main", R"({"cmd":"done","args":{}})",
                  [&](Result<std::string> result) { answers.push_back(std::move(result)); });
    EXPECT_NO_THROW(loop.run());
    if (kept) {
      kept(second());
      EXPECT_NO_THROW(loop.run());
    }
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0]);
    EXPECT_EQ(*answers[0], R"("first")");
    EXPECT_EQ(log.count("command done answered twice"), 1u);
    auto lines = log.lines();
    auto warning =
        std::ranges::find_if(lines, [](const std::string& line) { return line.find("answered twice") != std::string::npos; });
    ASSERT_NE(warning, lines.end());
    EXPECT_NE(warning->find("[WARN]"), std::string::npos) << *warning;
  }
}

// ---- the end ----------------------------------------------------------------------------------------

TEST_F(ShellTest, OnTheMainThreadTheEndEndsEveryPageAtOnceAndTheFirstCodeCounts) {
  open("main");
  open_tracer();
  ASSERT_TRUE(shell.run_script(std::string(bridge::tracer_window), "go('Parsing')"));
  loop.run();
  native.taken();
  shell.exit(3);
  auto calls = native.taken();
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"TRACER_WINDOW end", "main end"}));
  EXPECT_EQ(loop.quits, 1);
  shell.exit(0);
  EXPECT_EQ(native.taken(), std::vector<std::string>{});
  EXPECT_EQ(loop.quits, 1);
  EXPECT_EQ(shell.exit_code(), 3);
}

TEST_F(ShellTest, FromAnotherThreadTheEndWaitsUntilTheTracerHasLoadedWhatItWasGiven) {
  open("main");
  open_tracer();
  const std::string tracer(bridge::tracer_window);
  ASSERT_TRUE(shell.run_script(tracer, "go('success')"));
  loop.run();
  native.taken();

  auto ended = std::async(std::launch::async, [&] { shell.exit(0); });
  ASSERT_TRUE(loop.wait_for_work(5s));
  loop.run();
  // The tracer's own page has not loaded yet: its web process may not even be up.
  EXPECT_EQ(loop.run_timers(50ms), 1);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);
  shell.page_load_ended(tracer);  // trace.html: the stage goes to the tracking page
  loop.run_timers(50ms);
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);  // the tracking page is loading
  shell.page_load_started(tracer);
  shell.page_load_ended(tracer);
  loop.run_timers(50ms);
  ASSERT_EQ(ended.wait_for(5s), std::future_status::ready);
  auto calls = native.taken();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "TRACER_WINDOW evaluate go('success')"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "TRACER_WINDOW end"), calls.end());
  EXPECT_NE(std::find(calls.begin(), calls.end(), "main end"), calls.end());
  // The loop ends after the pages, on the main thread: exit() handed it over before returning.
  loop.run();
  EXPECT_EQ(loop.quits, 1);
}

// ---- the setup step -----------------------------------------------------------------------------------

TEST(ShellRun, ASetupThatFailsOrThrowsEndsTheLoopAndIsTheRunsError) {
  struct Case {
    const char* name;
    std::function<Result<>()> setup;
    const char* error;  // nullptr: the run returns the exit code
  } cases[] = {
      {"no setup", nullptr, nullptr},
      {"a setup that succeeds", [] { return Result<>{}; }, nullptr},
      {"a failure", []() -> Result<> { return fail("no main window"); }, "no main window"},
      {"an escaping exception", []() -> Result<> { throw std::runtime_error("broken"); }, "broken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NativeCalls calls;
    std::map<std::string, std::string> addresses;
    auto backend = std::make_unique<ManualBackend>(calls, addresses);
    ManualBackend& loop = *backend;
    NativeShell shell(std::move(backend), {});
    auto ran = shell.run(c.setup);
    if (c.error == nullptr) {
      ASSERT_TRUE(ran);
      EXPECT_EQ(*ran, 0);
      EXPECT_EQ(loop.quits, 0);
    } else {
      ASSERT_FALSE(ran);
      EXPECT_EQ(ran.error().text(), c.error);
      EXPECT_EQ(loop.quits, 1);
    }
  }
}

}  // namespace
}  // namespace loftwise::shell

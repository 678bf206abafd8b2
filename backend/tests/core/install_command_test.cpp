// The install command with the test shell, a loopback report side and stand-in pipelines
// that succeed, fail or wait at the moments the cases need.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <future>
#include <thread>

#include "core/commands.hpp"
#include "core/install_command.hpp"
#include "fakes/http_server.hpp"
#include "fakes/recording_observer.hpp"
#include "fakes/report_server.hpp"
#include "download/digest.hpp"
#include "util/process.hpp"
#include "fakes/test_shell.hpp"
#include "support.hpp"
#include "util/logging.hpp"

namespace loftwise::core {
namespace {

using namespace std::chrono_literals;

// Forwards to the test shell and notes how many uploads the report side had received at
// the moment "install_finished" went out.
class ObservingShell final : public bridge::Shell {
 public:
  explicit ObservingShell(const testing::FakeReportServer& reports) : reports_(reports) {}
  Result<> emit(std::string_view event, std::string payload_json) override {
    // The count is taken before the event is passed on, so a report that arrived first shows as 1
    // and one sent after the event as 0.
    if (event == "install_finished") uploads_when_finished.push_back(reports_.uploads().size());
    return recorded.emit(event, std::move(payload_json));
  }
  Result<> run_script(std::string_view window, std::string script) override { return recorded.run_script(window, script); }
  Result<> close_window(std::string_view window) override { return recorded.close_window(window); }
  void exit(int code) override { recorded.exit(code); }

  testing::TestShell recorded;
  std::vector<std::size_t> uploads_when_finished;

 private:
  // Only referenced, so the server has to outlive this shell; the fixture declares it first for
  // that reason.
  const testing::FakeReportServer& reports_;
};

// Checks the condition every 5 ms and gives up with false once the time is over. The condition is
// tested at least once, even with a timeout of zero, and runs on the calling thread.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5s) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// Gives each test its own home folder, report server and recording shell. Tests change options_
// before they call install; run_pipeline is the part most of them replace, to choose when and how
// the run ends.
class InstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // The flag is shared by the whole process. If an earlier test had left it set, the calls here
    // would be refused as already running.
    ASSERT_FALSE(RUNNING_INSTALL.load());
    // The installer log where the logging facility keeps it for this product.
    auto log_file = home_.path() / ".local" / "state" / "com.example.app.installer" / "Example Installer.log";
    std::filesystem::create_directories(log_file.parent_path());
    testing::write_file(log_file, "[2024-05-06][13:45:10][loftwise][INFO] something went wrong\n");
    options_.report_exchange = {reports_.origin(), {2s, 2s}};
    // Just a program name, so no feed address comes from the command line unless a test adds one.
    options_.arguments = std::vector<std::string>{"installer"};
    // Stands in for opening the application and notes what was true at that moment: how many
    // finish events had gone out and whether the installation still counted as running. The lock
    // is there because install may run on another thread.
    options_.open_application = [this](const std::filesystem::path& path) {
      std::lock_guard lock(opened_lock_);
      opened_.push_back({path, shell_.recorded.events_named("install_finished").size(), RUNNING_INSTALL.load()});
    };
  }

  void TearDown() override {
    // An installation the command table started may still be ending on its task. (The
    // request for the report address is the run's own and has ended with it.)
    eventually([&] { return !RUNNING_INSTALL.load(); });
  }

  static install::AppInfo example_request() {
    install::AppInfo request;
    request.business = "music";
    request.product = "streamrec";
    request.name = "Example";
    request.app_id = "com.example.app";
    request.brand = "sonvera";
    request.feed_url = "https://feeds.example/latest-mac.yml";
    return request;
  }

  struct Opening {
    std::filesystem::path path;
    // A 1 here means the page had been told of the end before the application was opened.
    std::size_t finished_events_before;
    bool running_flag;
  };

  // The order of these members matters: the folder must exist before HOME can point to it, and it
  // goes away after the variables that depend on it, since members are destroyed in reverse.
  testing::TemporaryFolder home_;
  testing::ScopedEnvironment home_variable_{"HOME", home_.path().c_str()};
  // Unset, so that the state folder is the one under HOME, where SetUp puts the log.
  testing::ScopedEnvironment state_variable_{"XDG_STATE_HOME", nullptr};
  testing::ScopedEnvironment feed_variable_{"FEED_URL", nullptr};
  testing::FakeReportServer reports_;
  ObservingShell shell_{reports_};
  InstallCommandOptions options_;
  std::mutex opened_lock_;
  std::vector<Opening> opened_;
};

// The pipeline is held open on a promise, so the call that got in cannot finish before the other
// one has been judged.
TEST_F(InstallCommand, OfTwoCallsArrivingTogetherExactlyOneRuns) {
  reports_.answer_config_with_own_upload_url();
  std::atomic<int> pipelines{0};
  std::promise<void> release;
  auto released = release.get_future().share();
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    ++pipelines;
    released.wait();
    return {};
  };
  // Both threads wait here for each other, which brings their calls as close together as possible.
  std::barrier start(2);
  auto call = [&] {
    start.arrive_and_wait();
    return core::install(shell_, example_request(), options_);
  };
  auto first = std::async(std::launch::async, call);
  auto second = std::async(std::launch::async, call);
  // The refused call returns at once, while the other is still inside the pipeline.
  ASSERT_TRUE(eventually([&] { return pipelines.load() == 1; }));
  auto ready = [](std::future<InstallOutcome>& outcome) { return outcome.wait_for(0s) == std::future_status::ready; };
  ASSERT_TRUE(eventually([&] { return ready(first) || ready(second); }));
  // Gives a second call that wrongly got in time to show itself before the states are compared.
  std::this_thread::sleep_for(50ms);
  // Exactly one may be ready: the refused call. The other is still waiting for the release.
  EXPECT_NE(ready(first), ready(second));
  // Must come before the futures are read, because the running call cannot return without it.
  release.set_value();
  auto endings = std::vector{first.get().ending, second.get().ending};
  // Either call may have won, so the endings are sorted before they are compared; the expected
  // list follows the order of the enumerators.
  std::ranges::sort(endings);
  EXPECT_EQ(endings, (std::vector{InstallOutcome::Ending::already_running, InstallOutcome::Ending::succeeded}));
  EXPECT_EQ(pipelines.load(), 1);
  EXPECT_EQ(shell_.recorded.events_named("install_finished").size(), 1u);
}

TEST_F(InstallCommand, AnInstallationThatEndsLateLeavesTheNextOnesFlagAlone) {
  // The first installation succeeds and is still opening the application when the page asks
  // again; when it finally returns, the second is running and a third must be refused.
  reports_.answer_config_with_own_upload_url();
  std::promise<void> opener_may_return;
  auto opener_released = opener_may_return.get_future().share();
  std::atomic<bool> opener_entered = false;
  options_.open_application = [&](const std::filesystem::path&) {
    opener_entered = true;
    opener_released.wait();
  };
  std::promise<void> second_may_end;
  auto second_released = second_may_end.get_future().share();
  std::atomic<int> pipelines{0};
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    // The first run counts to 1 and passes straight through; the second counts to 2 and stays
    // until it is released.
    if (++pipelines == 2) second_released.wait();
    return {};
  };
  auto first = std::async(std::launch::async, [&] { return core::install(shell_, example_request(), options_); });
  ASSERT_TRUE(eventually([&] { return opener_entered.load(); }));
  // The copy shares the pipeline and its counter, which are captured by reference, but replaces
  // the blocking opener so that the second run can end by itself.
  auto no_open = options_;
  no_open.open_application = [](const std::filesystem::path&) {};
  auto second = std::async(std::launch::async, [&] { return core::install(shell_, example_request(), no_open); });
  ASSERT_TRUE(eventually([&] { return pipelines.load() == 2; }));
  opener_may_return.set_value();
  // Once this has returned, all clean-up of the first run is done. If that run cleared the flag as
  // its last step, the next check would find it false although the second is still at work.
  EXPECT_EQ(first.get().ending, InstallOutcome::Ending::succeeded);

  EXPECT_TRUE(RUNNING_INSTALL.load()) << "the second installation still runs";
  // Refused before its pipeline starts, which is why the counter below stays at 2.
  EXPECT_EQ(core::install(shell_, example_request(), no_open).ending, InstallOutcome::Ending::already_running);
  second_may_end.set_value();
  EXPECT_EQ(second.get().ending, InstallOutcome::Ending::succeeded);
  EXPECT_EQ(pipelines.load(), 2);
}

TEST_F(InstallCommand, FeedOverrideReplacesThePagesLocation) {
  struct Case {
    const char* label;
    const char* environment;
    std::vector<std::string> arguments;
    std::string expected_feed;
  };
  // The third case sets both overrides and expects the one from the command line. Its address ends
  // in a slash, so the feed's file name is added to it: "/cli/" becomes "/cli/latest-mac.yml". The
  // environment's address already names a file and is taken as it is.
  const std::vector<Case> cases = {
      {"no override", nullptr, {"installer"}, "https://feeds.example/latest-mac.yml"},
      {"environment", "http://127.0.0.1:9/own/latest-mac.yml", {"installer"}, "http://127.0.0.1:9/own/latest-mac.yml"},
      {"command line wins",
       "http://127.0.0.1:9/env.yml",
       {"installer", "--feed-url", "http://127.0.0.1:9/cli/"},
       "http://127.0.0.1:9/cli/latest-mac.yml"},
  };
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    testing::ScopedEnvironment feed("FEED_URL", test_case.environment);
    std::string seen_feed;
    options_.arguments = test_case.arguments;
    // Notes the feed address that reached the pipeline, then fails so that nothing is downloaded
    // or opened.
    options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo& app_info) -> Result<> {
      seen_feed = app_info.feed_url;
      return fail("stop here");
    };
    logging::Capture capture;
    core::install(shell_, example_request(), options_);
    EXPECT_EQ(seen_feed, test_case.expected_feed);
    EXPECT_TRUE(
        capture.contains("install music/streamrec/sonvera, name: Example, com.example.app, feed " + test_case.expected_feed))
        << ::testing::PrintToString(capture.messages());
  }
}

TEST_F(InstallCommand, FailureBeforeTheReportAddressArrivedSendsNoReport) {
  // The address comes after 1.5 seconds, while the pipeline fails at once, so the run is over well
  // before the answer.
  reports_.answer_config_with_own_upload_url(1500ms);
  options_.run_pipeline = [](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    return fail("get yml info failure");
  };
  logging::Capture capture;
  auto outcome = core::install(shell_, example_request(), options_);
  EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, R"({"error":true,"message":"get yml info failure"})");
  EXPECT_TRUE(capture.contains("failed to install app: get yml info failure"));
  EXPECT_FALSE(capture.contains("report error to "));
  // The request for the address belongs to the run: it was cancelled and had ended when the
  // call returned, so the late answer is never taken and nothing of the run logs afterwards.
  const auto logged_at_the_end = capture.messages();
  // Two seconds are longer than the 1.5 the server holds its answer back, so a request still alive
  // would have logged within this time.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(capture.messages(), logged_at_the_end);
  EXPECT_FALSE(capture.contains("success get bug report config"));
  EXPECT_TRUE(reports_.uploads().empty());
}

TEST_F(InstallCommand, StoppedRunSendsNoReportAndEndsAsCancelled) {
  reports_.answer_config_with_own_upload_url();
  logging::Capture capture;
  std::stop_source quit;
  options_.stop = quit.get_token();
  // The address is there when the user quits in the middle of the run.
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    // Waiting for the address first makes the test mean something: the report is left out because
    // of the stop, not for want of an address.
    if (!eventually([&] { return capture.contains("success get bug report config"); })) return fail("no address came");
    // The stop is requested before the failure is returned, as in a real quit, where the pipeline
    // fails because of it.
    quit.request_stop();
    return fail(std::string(install::installation_cancelled_text));
  };
  auto outcome = core::install(shell_, example_request(), options_);
  EXPECT_EQ(outcome.ending, InstallOutcome::Ending::cancelled);
  EXPECT_FALSE(capture.contains("report error to "));
  EXPECT_TRUE(reports_.uploads().empty());
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  // The page still gets its finish event after a cancelled run, with the text of the cancellation
  // as the message.
  EXPECT_EQ(finished[0].payload, R"({"error":true,"message":"installation cancelled"})");
  EXPECT_FALSE(RUNNING_INSTALL.load());
}

// The run's stop reaches the pipeline through the options, in place of the pipeline's own.
TEST_F(InstallCommand, StopReachesThePipeline) {
  reports_.answer_config_with_own_upload_url();
  std::stop_source quit;
  options_.stop = quit.get_token();
  quit.request_stop();
  auto started = std::chrono::steady_clock::now();
  auto outcome = core::install(shell_, example_request(), options_);
  EXPECT_EQ(outcome.ending, InstallOutcome::Ending::cancelled);
  EXPECT_EQ(outcome.error.text(), install::installation_cancelled_text);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(reports_.uploads().empty());
}

TEST_F(InstallCommand, FailureAfterTheReportAddressArrivedIsReportedBeforeThePageIsTold) {
  reports_.answer_config_with_own_upload_url();
  logging::Capture capture;
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    // If the address does not come, the run fails with another text, so the payload check below
    // reveals it.
    if (!eventually([&] { return capture.contains("success get bug report config"); })) return fail("no address came");
    return fail("Download failed");
  };
  core::install(shell_, example_request(), options_);
  EXPECT_TRUE(capture.contains("get report url: " + reports_.upload_url()));
  EXPECT_TRUE(capture.contains("report error to " + reports_.upload_url()));
  ASSERT_EQ(reports_.uploads().size(), 1u);
  // One finish event went out, and one upload had arrived by then: the report comes first, the
  // page second.
  EXPECT_EQ(shell_.uploads_when_finished, std::vector<std::size_t>{1});
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, R"({"error":true,"message":"Download failed"})");
  EXPECT_TRUE(opened_.empty());
}

TEST_F(InstallCommand, SilentReportServerDelaysThePageOnlyByItsTimeout) {
  reports_.answer_config_with_own_upload_url();
  reports_.silence_uploads();
  // Short limits keep the test quick. The upload is received but not answered, so install must
  // give up by itself; five seconds leave ample room for slow machines.
  options_.report_exchange.timeouts = {700ms, 700ms};
  logging::Capture capture;
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    // The result is not needed: without an address there would be no upload, and the count below
    // would be 0.
    eventually([&] { return capture.contains("success get bug report config"); });
    return fail("Download failed");
  };
  auto started = std::chrono::steady_clock::now();
  core::install(shell_, example_request(), options_);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(reports_.uploads().size(), 1u);
  EXPECT_EQ(shell_.recorded.events_named("install_finished").size(), 1u);
}

TEST_F(InstallCommand, SuccessTellsThePageThenOpensTheApplication) {
  reports_.answer_config_with_own_upload_url();
  options_.run_pipeline = [](install::InstallObserver&, const install::AppInfo&) -> Result<> { return {}; };
  logging::Capture capture;
  auto outcome = core::install(shell_, example_request(), options_);
  EXPECT_EQ(outcome.ending, InstallOutcome::Ending::succeeded);
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, R"({"error":false,"message":null})");
  ASSERT_EQ(opened_.size(), 1u);
  // The path is made from HOME, "Applications" and the name in the request, not from anything the
  // pipeline returned.
  EXPECT_EQ(opened_[0].path, home_.path() / "Applications" / "Example.app");
  EXPECT_EQ(opened_[0].finished_events_before, 1u);
  // The flag is already down while the application opens, so the page can start another
  // installation without waiting for the opener to return.
  EXPECT_FALSE(opened_[0].running_flag);
  EXPECT_FALSE(capture.contains("failed to install app"));
  EXPECT_TRUE(reports_.uploads().empty());
}

TEST_F(InstallCommand, EveryEndLetsTheNextCallRun) {
  reports_.answer_config_with_own_upload_url();
  // Failure and success take turns, so each kind of end is followed by a call that must get in. A
  // flag left set would show as fewer pipeline calls than endings.
  std::vector<Result<>> endings = {fail("first failure"), Result<>{}, fail("second failure"), Result<>{}};
  std::size_t calls = 0;
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> { return endings.at(calls++); };
  for (std::size_t call = 0; call < endings.size(); ++call) core::install(shell_, example_request(), options_);
  EXPECT_EQ(calls, endings.size());
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 4u);
  EXPECT_EQ(finished[0].payload, R"({"error":true,"message":"first failure"})");
  EXPECT_EQ(finished[1].payload, R"({"error":false,"message":null})");
  EXPECT_EQ(finished[2].payload, R"({"error":true,"message":"second failure"})");
  // Four runs but two openings: a failed run does not open the application.
  EXPECT_EQ(opened_.size(), 2u);
}

TEST_F(InstallCommand, PipelineEndingAbnormallyIsAFailureAndFreesTheFlag) {
  options_.run_pipeline = [](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    // The exception must not leave install. It becomes an ordinary failure whose text is "task
    // failed: " and the exception's own, and the flag is released on this path too.
    throw std::runtime_error("boom");
  };
  auto outcome = core::install(shell_, example_request(), options_);
  EXPECT_EQ(outcome.ending, InstallOutcome::Ending::failed);
  EXPECT_FALSE(RUNNING_INSTALL.load());
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, R"({"error":true,"message":"task failed: boom"})");
}

TEST_F(InstallCommand, UnsendableFinishEventDoesNotStopTheInstallation) {
  options_.run_pipeline = [](install::InstallObserver&, const install::AppInfo&) -> Result<> { return {}; };
  // All events fail to go out, yet the files are in place by then, so the run still counts as
  // succeeded and the application is opened.
  shell_.recorded.fail_emits(true);
  EXPECT_EQ(core::install(shell_, example_request(), options_).ending, InstallOutcome::Ending::succeeded);
  EXPECT_FALSE(RUNNING_INSTALL.load());
  EXPECT_EQ(opened_.size(), 1u);
}

// The command-line installer watches through its own observer: it hears what the pipeline
// reports, then exactly one finish with the outcome, after the problem report; a refused
// call tells it nothing.
TEST_F(InstallCommand, AnObserverHearsThePipelineThenOneFinish) {
  struct Case {
    const char* label;
    Result<> ending;
    // One entry for each finish heard: the error text, or an empty string for success.
    std::vector<std::string> finishes;
  };
  const std::vector<Case> cases = {{"success", Result<>{}, {""}},
                                   {"failure", fail("get yml info failure"), {"get yml info failure"}}};
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    testing::RecordingObserver observer;
    std::size_t finishes_during_pipeline = 0;
    // The pipeline reports to the observer that install hands it. The finishes are counted from
    // inside, which proves that none is sent before the pipeline has returned.
    options_.run_pipeline = [&](install::InstallObserver& told, const install::AppInfo&) -> Result<> {
      told.stage_changed({install::InstallState::Parsing, std::nullopt, std::nullopt});
      finishes_during_pipeline = observer.finishes().size();
      return test_case.ending;
    };
    auto outcome = core::install(observer, example_request(), options_);
    EXPECT_EQ(outcome.ending, test_case.ending ? InstallOutcome::Ending::succeeded : InstallOutcome::Ending::failed);
    EXPECT_EQ(finishes_during_pipeline, 0u);
    EXPECT_EQ(observer.state_payloads(),
              std::vector<std::string>{R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"});
    EXPECT_EQ(observer.finishes(), test_case.finishes);
    // The observer takes the shell's place entirely; a run with an observer must not send events
    // to the page as well.
    EXPECT_TRUE(shell_.recorded.events().empty()) << "the page's shell is not the one told";
  }

  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> entered = false;
  // Holds a run of the shell open, so the call with the second observer meets a set flag.
  options_.run_pipeline = [&](install::InstallObserver&, const install::AppInfo&) -> Result<> {
    entered = true;
    released.wait();
    return {};
  };
  auto running = std::async(std::launch::async, [&] { return core::install(shell_, example_request(), options_); });
  ASSERT_TRUE(eventually([&] { return entered.load(); }));
  testing::RecordingObserver refused;
  EXPECT_EQ(core::install(refused, example_request(), options_).ending, InstallOutcome::Ending::already_running);
  release.set_value();
  EXPECT_EQ(running.get().ending, InstallOutcome::Ending::succeeded);
  // Not even a finish: a refused call started nothing, and hearing an end would make the observer
  // believe that its own run was over.
  EXPECT_EQ(refused.count(), 0u);
}

TEST(InstallCommandArguments, BadArgumentsStartNoInstallation) {
  // Only the dispatch runs: an installation started by mistake would send events.
  const nlohmann::json complete = {{"name", "Example"},   {"appId", "com.example.app"}, {"feedUrl", "http://127.0.0.1:9/"},
                                   {"business", "music"}, {"product", "streamrec"},     {"brand", "sonvera"}};
  struct Case {
    const char* label;
    nlohmann::json arguments;
    std::string named_argument;
  };
  // Both helpers work on a copy, so one case cannot change the arguments of another.
  auto without = [&](const char* key) {
    auto arguments = complete;
    arguments.erase(key);
    return arguments;
  };
  auto with = [&](const char* key, nlohmann::json value) {
    auto arguments = complete;
    arguments[key] = std::move(value);
    return arguments;
  };
  const std::vector<Case> cases = {{"no brand", without("brand"), "brand"},
                                   {"name as a number", with("name", 7), "name"},
                                   {"feedUrl as null", with("feedUrl", nullptr), "feedUrl"},
                                   {"no arguments at all", nlohmann::json::object(), "name"}};
  testing::TestShell shell;
  CommandTasks tasks;
  for (const auto& test_case : cases) {
    SCOPED_TRACE(test_case.label);
    std::promise<Result<nlohmann::json>> replied;
    dispatch_command(shell, tasks, {"install", test_case.arguments, "main"},
                     [&](Result<nlohmann::json> reply) { replied.set_value(std::move(reply)); });
    // Waits without a limit, so the test relies on refused arguments being answered too.
    auto reply = replied.get_future().get();
    ASSERT_FALSE(reply);
    // The name is looked for in its backquotes, since a bare "name" could also match other words
    // of the message. Without any arguments the first one missing, "name", is the one reported.
    EXPECT_NE(reply.error().text().find("`" + test_case.named_argument + "`"), std::string::npos) << reply.error().text();
    EXPECT_NE(reply.error().text().find("install"), std::string::npos) << reply.error().text();
  }
  // An installation started by mistake would run on a task of its own, so it gets a moment to send
  // its first event before the checks.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(shell.events().empty());
  EXPECT_FALSE(RUNNING_INSTALL.load());
}

// ---- with the real install pipeline -----------------------------------------------------------

// A release on loopback: "Example.app" zipped by the real 7z, and a feed naming it.
class InstallCommandWithThePipeline : public InstallCommand {
 protected:
  void SetUp() override {
    // Comes first because it checks the flag and fills the options that are adjusted below.
    InstallCommand::SetUp();
    auto staging = home_.path() / "staging";
    std::filesystem::create_directories(staging / "Example.app" / "Contents");
    testing::write_file(staging / "Example.app" / "Contents" / "Info.plist", testing::make_test_content(300000));
    auto archive = staging / "Example.zip";
    // The folder itself is packed, not its content, so "Example.app" is the top entry of the
    // archive.
    auto packed = util::run_process(std::string(LOFTWISE_BINARY_DIR) + "/bin/7z",
                                    {"a", "-tzip", archive.string(), (staging / "Example.app").string()});
    ASSERT_TRUE(packed && packed->exit_code == 0);
    // The feed has to carry the digest and size of the archive just made, as its bytes are not
    // known beforehand.
    auto digest = util::calc_sha512(archive, true);
    ASSERT_TRUE(digest);
    // Lies next to the feed, because the feed names the archive by a relative address:
    // "Example.zip" is looked up in "/release/".
    releases_.serve_file("/release/Example.zip", archive.string());
    releases_.serve("/release/latest-mac.yml",
                    Reply::text("version: 1.0.0\nfiles:\n  - url: Example.zip\n    sha512: " + *digest +
                                "\n    size: " + std::to_string(std::filesystem::file_size(archive)) + "\ncomponments: []\n"));
    options_.pipeline.config_server = releases_.origin();  // has no alternate feed: 404
    options_.run_pipeline = nullptr;
  }

  install::AppInfo request_for(const std::string& feed_path) {
    auto request = example_request();
    request.feed_url = releases_.url(feed_path);
    return request;
  }

  using Reply = testing::Reply;
  testing::HttpServer releases_;
};

TEST_F(InstallCommandWithThePipeline, InstallsFromTheFeedThenOpensTheApplication) {
  reports_.answer_config_with_own_upload_url();
  auto outcome = core::install(shell_, request_for("/release/latest-mac.yml"), options_);
  ASSERT_EQ(outcome.ending, InstallOutcome::Ending::succeeded) << outcome.error.text();
  auto installed = home_.path() / "Applications" / "Example.app" / "Contents" / "Info.plist";
  // Comparing the whole content covers the way from download through unpacking to the final
  // folder.
  EXPECT_EQ(testing::read_file(installed), testing::make_test_content(300000));
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, R"({"error":false,"message":null})");
  EXPECT_FALSE(shell_.recorded.events_named("install_state_changed").empty());
  ASSERT_EQ(opened_.size(), 1u);
  EXPECT_EQ(opened_[0].path, home_.path() / "Applications" / "Example.app");
  EXPECT_EQ(opened_[0].finished_events_before, 1u);
  EXPECT_TRUE(reports_.uploads().empty());
}

TEST_F(InstallCommandWithThePipeline, MissingFeedIsReportedWithTheLog) {
  reports_.answer_config_with_own_upload_url();
  // Both feed locations answer 404, slowly enough for the report address to arrive first.
  auto slow_missing = Reply::text("gone", 404);
  // The stall gives the report address 300 ms to arrive; an immediate 404 could end the run first,
  // and then no report would be sent.
  slow_missing.stall_before_head = 300ms;
  releases_.serve("/release/missing.yml", slow_missing);
  logging::Capture capture;
  auto outcome = core::install(shell_, request_for("/release/missing.yml"), options_);
  ASSERT_EQ(outcome.ending, InstallOutcome::Ending::failed);
  EXPECT_TRUE(capture.contains("report error to " + reports_.upload_url()));
  ASSERT_EQ(reports_.uploads().size(), 1u);
  EXPECT_EQ(shell_.uploads_when_finished, std::vector<std::size_t>{1});
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  auto payload = nlohmann::json::parse(finished[0].payload);
  EXPECT_EQ(payload["error"], true);
  // The page and the caller must get the same text, whatever its wording is.
  EXPECT_EQ(payload["message"], outcome.error.text());
  EXPECT_FALSE(outcome.error.text().empty());
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Applications" / "Example.app"));
}

// A refused code signature is a failure like any other: reported with the log, the page
// told the message it translates, the system's reason kept as the cause.
TEST_F(InstallCommandWithThePipeline, RefusedCodeSignatureIsReportedAndShownAsTheMakersSignature) {
  reports_.answer_config_with_own_upload_url();
  logging::Capture capture;
  // Stands in for the system's signature check and answers "not signed", so the test needs neither
  // a signed application nor a particular system.
  options_.pipeline.check_code_signature = [&](const std::filesystem::path&, const platform::SignatureRequirements&) {
    // The report address arrives first, as it does while a real release downloads.
    EXPECT_TRUE(eventually([&] { return capture.contains("success get bug report config"); }));
    platform::SignatureFindings findings;
    findings.state = platform::SignatureState::not_signed;
    findings.reason = "code object is not signed at all";
    return findings;
  };
  options_.pipeline.mac_team = "AB12CD34EF";
  auto outcome = core::install(shell_, request_for("/release/latest-mac.yml"), options_);
  ASSERT_EQ(outcome.ending, InstallOutcome::Ending::failed);
  EXPECT_EQ(outcome.error.effective_kind(), ErrorKind::signature);
  // The short message is meant for the page; the system's reason is kept one level below and does
  // not appear in the payload.
  ASSERT_EQ(outcome.error.causes().size(), 1u);
  EXPECT_EQ(outcome.error.causes()[0].text(), "the application is not signed: code object is not signed at all");
  ASSERT_EQ(reports_.uploads().size(), 1u);
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].payload, R"({"error":true,"message":"The downloaded app is not signed by its maker"})");
  // The check has to come before the application reaches its final place, so a refused one leaves
  // nothing there.
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "Applications" / "Example.app"));
  EXPECT_TRUE(opened_.empty());
}

TEST_F(InstallCommandWithThePipeline, CommandTableRunsInstallAsATaskThatAnswersNull) {
  // The production defaults: report endpoint of the build (nothing listens there in tests).
  std::promise<Result<nlohmann::json>> replied;
  bridge::CommandCall call{"install",
                           {{"name", "Example"},
                            {"appId", "com.example.app"},
                            {"feedUrl", releases_.url("/release/none.yml")},
                            {"business", "music"},
                            {"product", "streamrec"},
                            {"brand", "sonvera"}},
                           "main"};
  CommandTasks tasks;
  dispatch_command(shell_, tasks, call, [&](Result<nlohmann::json> reply) { replied.set_value(std::move(reply)); });
  auto future = replied.get_future();
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  auto reply = future.get();
  ASSERT_TRUE(reply);
  // The answer is null although the installation failed: it says only that the task has ended. The
  // outcome travels by the "install_finished" event, which must have gone out by the time of the
  // answer.
  EXPECT_TRUE(reply->is_null());
  auto finished = shell_.recorded.events_named("install_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NE(finished[0].payload.find(R"("error":true)"), std::string::npos);
}

}  // namespace
}  // namespace loftwise::core

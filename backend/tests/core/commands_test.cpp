// The command contract: dispatch by whole name, argument decoding, and the payloads.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>

#include "core/commands.hpp"
#include "fakes/http_server.hpp"
#include "bridge/events.hpp"
#include "fakes/test_shell.hpp"
#include "support.hpp"
#include "util/logging.hpp"

namespace loftwise::core {
namespace {

// The names differ from real commands by case, a trailing space or missing letters. The message
// repeats the name untouched, so the empty name leaves two spaces in "command  not found".
TEST(CommandDispatch, UnknownNamesAreRejectedByWholeName) {
  testing::TestShell shell;
  for (std::string name : {"Install", "INSTALL", "LOG", "init ", "in", ""}) {
    auto result = testing::call_command(shell, name);
    ASSERT_FALSE(result.has_value()) << name;
    EXPECT_EQ(result.error().message, "command " + name + " not found");
  }
}

TEST(CommandDispatch, BadArgumentsAreRejectedNamingArgumentAndCommand) {
  struct Case {
    std::string command;
    nlohmann::json arguments;
    std::string argument;
  };
  // Keys are case-sensitive, so "Message" does not supply "message". Null does not pass for text,
  // and an array in place of the object counts as having no arguments, so the complaint is about
  // "url".
  const Case cases[] = {
      {"log", nlohmann::json::object(), "message"},
      {"log", {{"message", 5}}, "message"},
      {"log", {{"Message", "x"}}, "message"},
      {"write_extra_app_info", {{"info", "{}"}}, "name"},
      {"write_extra_app_info", {{"name", "x"}, {"info", nullptr}}, "info"},
      {"post_state_to_tracer", nlohmann::json::array(), "url"},
  };
  for (const auto& test : cases) {
    // A new capture and a new shell for every case, so a line or script seen below can only come
    // from this call.
    logging::Capture log;
    testing::TestShell shell;
    auto result = testing::call_command(shell, test.command, test.arguments);
    ASSERT_FALSE(result.has_value()) << test.arguments.dump();
    // The page's developer has to find the mistake from the text alone, so both names must appear
    // in it.
    EXPECT_NE(result.error().message.find(test.argument), std::string::npos) << result.error().message;
    EXPECT_NE(result.error().message.find(test.command), std::string::npos) << result.error().message;
    EXPECT_TRUE(log.lines().empty()) << "the command must not have run";
    EXPECT_TRUE(shell.scripts().empty());
  }
}

TEST(CommandDispatch, LogWritesTheMessageUnchanged) {
  testing::TestShell shell;
  logging::Capture log;
  // The braces show that the message is not used as a format string, and the empty message must
  // still produce a line.
  for (std::string message : {"frontend init", "", "  spaced {} braces  "}) {
    auto result = testing::call_command(shell, "log", {{"message", message}});
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->is_null());
  }
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  // Only the end of the line is compared, because what stands before it differs from run to run.
  EXPECT_TRUE(lines[0].ends_with("[loftwise][INFO] frontend init")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("[loftwise][INFO] ")) << lines[1];
  // Of the three spaces after the level, one is the separator and two belong to the message.
  EXPECT_TRUE(lines[2].ends_with("[INFO]   spaced {} braces  ")) << lines[2];
}

// The asynchronous commands belong to the program's CommandTasks: quit_app stops an
// installation that is still reading its feed (the run ends cancelled well before the
// window's 1.5-second pause is over), and once the tasks have been stopped a call is
// answered at once with a refusal instead of starting anything.
TEST(CommandTasks, QuitStopsARunningInstallationAndTheEndRefusesNewCalls) {
  testing::HttpServer feeds;
  testing::Reply silent = testing::Reply::text("version: 1.0\n");
  // The server holds its answer back for a minute, far beyond all limits below, so the
  // installation is certain to be waiting for its feed when the quit comes.
  silent.stall_before_head = std::chrono::seconds(60);
  feeds.serve("/latest-mac.yml", silent);
  testing::TemporaryFolder home;
  testing::ScopedEnvironment home_variable{"HOME", home.path().c_str()};
  // A FEED_URL set on the developer's machine would replace the feed given here, and the run would
  // not hang as intended.
  testing::ScopedEnvironment no_override{"FEED_URL", nullptr};
  testing::TestShell shell;
  logging::Capture log;
  CommandTasks tasks;
  std::promise<Result<nlohmann::json>> installed, quit;
  dispatch_command(shell, tasks,
                   {"install",
                    {{"name", "Example"},
                     {"appId", "com.example.app"},
                     {"feedUrl", feeds.url("/latest-mac.yml")},
                     {"business", "music"},
                     {"product", "streamrec"},
                     {"brand", "sonvera"}},
                    "main"},
                   [&installed](Result<nlohmann::json> reply) { installed.set_value(std::move(reply)); });
  // The quit may go out only once the installation has begun; sent earlier, it could stop a task
  // that has not started.
  ASSERT_TRUE(log.wait_for("install music/streamrec/sonvera", std::chrono::seconds(5)));
  auto quit_at = std::chrono::steady_clock::now();
  dispatch_command(shell, tasks, {"quit_app", nlohmann::json::object(), "main"},
                   [&quit](Result<nlohmann::json> reply) { quit.set_value(std::move(reply)); });
  auto install_answer = installed.get_future();
  // 1400 ms lies just below the 1.5-second pause, so an answer within it cannot come from a run
  // that ended only after the pause.
  ASSERT_EQ(install_answer.wait_for(std::chrono::milliseconds(1400)), std::future_status::ready)
      << "the installation ran on after the quit";
  EXPECT_TRUE(log.contains("failed to install app: installation cancelled"));
  EXPECT_TRUE(shell.wait_for_exit(std::chrono::seconds(5)));
  // From here on the tasks accept nothing more, which is the state the late call below needs.
  tasks.stop_and_join();
  EXPECT_LT(std::chrono::steady_clock::now() - quit_at, std::chrono::seconds(4));

  std::promise<Result<nlohmann::json>> late;
  dispatch_command(shell, tasks, {"quit_app", nlohmann::json::object(), "main"},
                   [&late](Result<nlohmann::json> reply) { late.set_value(std::move(reply)); });
  auto late_answer = late.get_future();
  // A wait of zero proves that the refusal was given inside dispatch_command itself, with no task
  // or timer in between.
  ASSERT_EQ(late_answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto refused = late_answer.get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "the installer is ending");
}

TEST(Payloads, InstallStateTakesTheExactForm) {
  const double not_a_number = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    bridge::InstallStatePayload payload;
    std::string json;
  };
  // JSON has no form for NaN or infinity, so both become null, while a known 0 stays 0 and differs
  // from an absent value. A whole progress keeps its ".0". The largest total is 2^64 - 1, which
  // would lose digits if it passed through a double.
  const Case cases[] = {
      {{install::InstallState::Parsing, {}, {}, {}}, R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})"},
      {{install::InstallState::Downloading, {}, 0.0, 0}, R"({"state":"Downloading","role":null,"progress":0.0,"total_bytes":0})"},
      {{install::InstallState::Downloading, {}, not_a_number, 0},
       R"({"state":"Downloading","role":null,"progress":null,"total_bytes":0})"},
      {{install::InstallState::Downloading, {}, std::numeric_limits<double>::infinity(), 5},
       R"({"state":"Downloading","role":null,"progress":null,"total_bytes":5})"},
      {{install::InstallState::Installing, "node_modules", 36.0, 18446744073709551615ull},
       R"({"state":"Installing","role":"node_modules","progress":36.0,"total_bytes":18446744073709551615})"},
      {{install::InstallState::Installing, "a\"b/c", 12.5, {}},
       R"({"state":"Installing","role":"a\"b/c","progress":12.5,"total_bytes":null})"},
  };
  for (const auto& test : cases) EXPECT_EQ(to_json(test.payload), test.json);
}

// The message key is present in both forms; on success it is null instead of being left out.
TEST(Payloads, InstallResultTakesTheExactForm) {
  EXPECT_EQ(to_json(bridge::InstallResult{false, {}}), R"({"error":false,"message":null})");
  EXPECT_EQ(to_json(bridge::InstallResult{true, "Download failed"}), R"({"error":true,"message":"Download failed"})");
}

TEST(Payloads, UpdateInstallStateSendsToEveryWindowAndIgnoresFailure) {
  testing::TestShell shell;
  bridge::update_install_state(shell, install::InstallState::Parsing, {}, {}, {});
  auto events = shell.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "install_state_changed");
  EXPECT_EQ(events[0].payload, R"({"state":"Parsing","role":null,"progress":null,"total_bytes":null})");
  // From here the shell refuses to send. The count staying at 1 shows that the second event was
  // tried and dropped, without an error reaching the caller.
  shell.fail_emits(true);
  bridge::update_install_state(shell, install::InstallState::Parsing, {}, {}, {});  // must not throw
  EXPECT_EQ(shell.events().size(), 1u);
}

}  // namespace
}  // namespace loftwise::core

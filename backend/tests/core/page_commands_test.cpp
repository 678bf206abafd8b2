// The page-support commands: init, the tracer script, the extra information file, quit.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "core/commands.hpp"
#include "core/page_commands.hpp"
#include "fakes/test_shell.hpp"
#include "support.hpp"
#include "install/user_folders.hpp"
#include "util/logging.hpp"

namespace loftwise::core {
namespace {

// Runs `init` twice per row under a different TRACE_URL. An unset variable, an empty one and one
// that is not valid text all give the same answer, an empty `traceURL`, so the page does not have
// to tell them apart.
TEST(Init, AnswersTheTraceOverrideAndLogsIt) {
  struct Case {
    const char* trace_url;
    std::string answer;
    std::string logged;  // the override as the log shows it: query values masked, as everywhere
  };
  const Case cases[] = {
      {nullptr, R"({"env":{"traceURL":""}})", ""},
      {"", R"({"env":{"traceURL":""}})", ""},
      {"https://track.example/p?a=1&b=\"2\"", R"({"env":{"traceURL":"https://track.example/p?a=1&b=\"2\""}})",
       "https://track.example/p?a=***&b=\"2\""},
      {"\xff\xfe not text", R"({"env":{"traceURL":""}})", ""},
  };
  for (const auto& test : cases) {
    // The variable must be in place before `init` runs, and the capture must exist before the call
    // whose message it is to hold.
    testing::ScopedEnvironment trace("TRACE_URL", test.trace_url);
    testing::TestShell shell;
    logging::Capture log;
    auto first = testing::call_command(shell, "init");
    auto second = testing::call_command(shell, "init");
    ASSERT_TRUE(first && second);
    // The answer is JSON text inside a JSON string, so it is compared character for character; key
    // order and escaping count.
    EXPECT_EQ(first->get<std::string>(), test.answer);
    EXPECT_EQ(*first, *second) << "init answers the same every time";
    // Only the first message is compared. With no override, the logged line still ends in the
    // comma and space.
    EXPECT_EQ(log.messages().at(0), "start init installer app, " + test.logged);
  }
}

TEST(Tracer, UrlIsPlacedAsAnEscapedLiteral) {
  struct Case {
    std::string url;
    std::string literal;
  };
  const Case cases[] = {
      {"http://127.0.0.1:9/t?state=Parsing", R"("http://127.0.0.1:9/t?state=Parsing")"},
      {"http://h/it's", R"("http://h/it's")"},
      {"http://h/\");alert(1);(\"", R"("http://h/\");alert(1);(\"")"},
      {"http://h/a\\b", R"("http://h/a\\b")"},
      {"http://h/a\nb\rc\u2028d", R"("http://h/a\nb\rc\u2028d")"},
      {"http://h/</script><script>x()</script>", R"("http://h/\u003c/script\u003e\u003cscript\u003ex()\u003c/script\u003e")"},
      {std::string("http://h/\x01\x7f", 11), R"("http://h/\u0001\u007f")"},
  };
  for (const auto& test : cases) EXPECT_EQ(bridge::script_string_literal(test.url), test.literal) << test.url;
}

// The URL reaches the script through the quoted literal form tested above, so the whole statement
// can be compared. The log line carries the same URL without quotes.
TEST(Tracer, PostStateRunsOneNavigationInTheTracerWindow) {
  testing::TestShell shell;
  logging::Capture log;
  auto result = testing::call_command(shell, "post_state_to_tracer", {{"url", "http://127.0.0.1:1/x'y"}});
  ASSERT_TRUE(result && result->is_null());
  auto scripts = shell.scripts();
  // Stops the test here if the count is wrong, since the next lines index the first script.
  ASSERT_EQ(scripts.size(), 1u);
  EXPECT_EQ(scripts[0].window, "TRACER_WINDOW");
  EXPECT_EQ(scripts[0].script, R"(window.location.replace("http://127.0.0.1:1/x'y");)");
  EXPECT_EQ(log.messages(), std::vector<std::string>{"postStateToTracker http://127.0.0.1:1/x'y"});
}

// Points the user's data folder into a temporary home, so the tests never touch the real one.
// Members are built in declaration order: `home` has to come before `home_variable`, which takes
// its path.
class ExtraInfo : public ::testing::Test {
 protected:
  testing::TemporaryFolder home;
  testing::ScopedEnvironment home_variable{"HOME", home.path().c_str()};
  testing::ScopedEnvironment data_variable{"XDG_DATA_HOME", nullptr};
  testing::TestShell shell;
  // Works out the folder without creating it; tests that need it on disk call create_directories
  // first. It dereferences the lookup result, so it may only be used while a home folder is set.
  std::filesystem::path app_dir() { return *util::get_appdata_dir("Example App"); }
};

TEST_F(ExtraInfo, WritesTheInfoByteForByteReplacingTheOldFile) {
  std::filesystem::create_directories(app_dir());
  // The old content, 500 bytes, is much longer than the new, so a write that did not drop the old
  // tail would show in the comparison below.
  testing::write_file(app_dir() / "app-extra-info.json", std::string(500, 'o'));
  logging::Capture log;
  // The non-ASCII key and exact comparison show that the text is stored as received, not parsed
  // and written out again.
  const std::string info = R"({"a":[1,2],"ü":"x"})";
  ASSERT_TRUE(testing::call_command(shell, "write_extra_app_info", {{"name", "Example App"}, {"info", info}}));
  EXPECT_EQ(testing::read_file(app_dir() / "app-extra-info.json"), info);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"write_extra_app_info " + info});
}

// Another process of the same user plants a link at the file: the file it points to keeps
// its content, and the information goes into a file of its own.
TEST_F(ExtraInfo, APlantedLinkIsNotWrittenThrough) {
  std::filesystem::create_directories(app_dir());
  auto victim = home.path() / "victim";
  testing::write_file(victim, "precious");
  std::filesystem::create_symlink(victim, app_dir() / "app-extra-info.json");
  ASSERT_TRUE(testing::call_command(shell, "write_extra_app_info", {{"name", "Example App"}, {"info", "{}"}}));
  EXPECT_EQ(testing::read_file(victim), "precious");
  // symlink_status looks at the entry itself. Plain status would follow a link and report the
  // victim's type, regular as well, so it could not tell the two apart.
  EXPECT_EQ(std::filesystem::symlink_status(app_dir() / "app-extra-info.json").type(), std::filesystem::file_type::regular);
  EXPECT_EQ(testing::read_file(app_dir() / "app-extra-info.json"), "{}");
}

// Empty info is answered with null like a successful write, but the old file stays and not even
// the usual log line is written.
TEST_F(ExtraInfo, EmptyInfoTouchesNothing) {
  std::filesystem::create_directories(app_dir());
  testing::write_file(app_dir() / "app-extra-info.json", "old");
  logging::Capture log;
  auto result = testing::call_command(shell, "write_extra_app_info", {{"name", "Example App"}, {"info", ""}});
  ASSERT_TRUE(result && result->is_null());
  EXPECT_EQ(testing::read_file(app_dir() / "app-extra-info.json"), "old");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(ExtraInfo, MissingFolderGetsNoFileAndNoFolder) {
  auto result = testing::call_command(shell, "write_extra_app_info", {{"name", "Example App"}, {"info", "{}"}});
  ASSERT_TRUE(result && result->is_null());
  // A file cannot exist without its folder, so this one check covers both.
  EXPECT_FALSE(std::filesystem::exists(app_dir()));
}

// The data folder lies two levels below home, so "../../.profile" leads to home's .profile. The
// third name takes the same way out through "Example App", which is created first so that the path
// can resolve.
TEST_F(ExtraInfo, NamesThatLeaveTheDataFolderWriteNothing) {
  auto data = home.path() / ".local" / "share";
  std::filesystem::create_directories(data / "Example App");
  testing::write_file(home.path() / ".profile", "kept");
  using namespace std::string_literals;
  // The s suffix keeps the trailing NUL as part of the name; a plain C string would end before it.
  for (std::string name : {"../../.profile"s, "/etc/x"s, "Example App/../../../.profile"s, ".."s,
                           (home.path() / ".profile").string() + "\0"s, "../../.profile\0"s}) {
    auto result = testing::call_command(shell, "write_extra_app_info", {{"name", name}, {"info", "{}"}});
    // A refused name is answered with null, not with an error.
    ASSERT_TRUE(result && result->is_null());
  }
  EXPECT_EQ(testing::read_file(home.path() / ".profile"), "kept");
  EXPECT_FALSE(std::filesystem::exists(data / "app-extra-info.json"));
}

TEST_F(ExtraInfo, NoUserFoldersIsNotAFailure) {
  // Overrides the fixture's HOME for this test only. As a local it is destroyed before the
  // fixture's members, so the overrides are undone in reverse order.
  testing::ScopedEnvironment no_home("HOME", nullptr);
  auto result = testing::call_command(shell, "write_extra_app_info", {{"name", "Example App"}, {"info", "{}"}});
  ASSERT_TRUE(result && result->is_null());
}

TEST(Quit, ClosesMainAtOnceAndExitsAboutOneAndAHalfSecondsLater) {
  testing::TestShell shell;
  logging::Capture log;
  auto started = std::chrono::steady_clock::now();
  // The callback holds a reference to this promise. Being declared before `tasks`, it is destroyed
  // after it.
  std::promise<Result<nlohmann::json>> answer;
  CommandTasks tasks;
  dispatch_command(shell, tasks, {"quit_app", nlohmann::json::object(), "main"},
                   [&answer](Result<nlohmann::json> result) { answer.set_value(std::move(result)); });
  // The dispatch returns at once; the window goes right away, the exit follows later.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // About 200 ms in, only the main window is gone; the exit is still pending.
  EXPECT_EQ(shell.open_windows(), std::vector<std::string>{"TRACER_WINDOW"});
  EXPECT_FALSE(shell.exit_code().has_value());
  ASSERT_TRUE(shell.wait_for_exit(std::chrono::seconds(5)));
  auto waited = std::chrono::steady_clock::now() - started;
  // Time is counted from before the dispatch. The lower bound sits 50 ms under one and a half
  // seconds; the upper one leaves room for a slow machine.
  EXPECT_GE(waited, std::chrono::milliseconds(1450));
  EXPECT_LT(waited, std::chrono::milliseconds(3000));
  EXPECT_EQ(shell.exit_code(), 0);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"quit app"});
}

// Closing main by hand puts the shell in the state a first quit leaves behind. With no main window
// to close, quit_app must not set an exit code.
TEST(Quit, SecondCallAfterTheWindowIsGoneDoesNothing) {
  testing::TestShell shell;
  ASSERT_TRUE(shell.close_window("main"));
  quit_app(shell);  // returns at once: nothing to close
  EXPECT_FALSE(shell.exit_code().has_value());
}

}  // namespace
}  // namespace loftwise::core

// Administrator commands: the text each system's runner receives, and the handling of the
// runner's outcome (a fake pkexec, chosen with the runner's test setting, stands in for the
// password dialog).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support.hpp"
#include "install/administrator_command.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"

namespace loftwise::install {
namespace {

using Arguments = std::vector<std::string>;

// Checks the path from a command and its arguments to a program run with administrator rights. The
// text tests compare the built invocation for osascript and pkexec, and one passes the quoted line
// through a real shell. The later tests run execute_command_with_gui_sudo against a script and
// check its output, log line and error. The chosen runner is state shared by the whole process, so
// a test that sets it must set it back.
TEST(AdministratorText, OsascriptScriptQuotesEveryArgumentForShellAndAppleScript) {
  struct Case {
    std::string command;
    Arguments arguments;
    std::string script;
  };
  // Two layers of quoting apply in order. For it's, the shell layer gives 'it'\''s', and the
  // AppleScript layer then doubles the backslash, giving 'it'\\''s'. A double quote needs no shell
  // escape inside single quotes but gets a backslash from the second layer. The command itself
  // stays unquoted.
  const Case cases[] = {
      {"rm", {}, R"(do shell script "rm" with administrator privileges)"},
      {"rm",
       {"-rf", "/Applications/My App.app"},
       R"(do shell script "rm '-rf' '/Applications/My App.app'" with administrator privileges)"},
      {"rm", {"it's"}, R"(do shell script "rm 'it'\\''s'" with administrator privileges)"},
      {"echo", {"say \"hi\""}, R"(do shell script "echo 'say \"hi\"'" with administrator privileges)"},
      {"echo", {"back\\slash"}, R"(do shell script "echo 'back\\slash'" with administrator privileges)"},
      {"echo", {"$HOME", "a;b", "`id`"}, R"(do shell script "echo '$HOME' 'a;b' '`id`'" with administrator privileges)"},
      {"echo", {""}, R"(do shell script "echo ''" with administrator privileges)"},
  };
  for (const auto& test : cases) {
    auto invocation = platform::osascript_invocation(test.command, test.arguments);
    EXPECT_EQ(invocation.program, "/usr/bin/osascript");
    EXPECT_EQ(invocation.arguments, (Arguments{"-e", test.script}));
    EXPECT_EQ(invocation.display_text, test.script);
  }
}

// The shell words must give back exactly the arguments: run the command line through a
// real POSIX shell and compare what the command receives.
TEST(AdministratorText, ShellCommandLineKeepsEveryArgumentOneWord) {
  const Arguments arguments{"My App.app", "it's", "say \"hi\"", "back\\slash", "$HOME", "a;b", "`id`", "", "'", "x'\"'y"};
  // printf repeats its format until the arguments run out, so each argument is printed with a bar
  // after it and an empty one still leaves its bar. The format has to be quoted as well, or the
  // shell would take the bar for a pipe.
  Arguments printed{"%s|"};
  printed.insert(printed.end(), arguments.begin(), arguments.end());
  auto line = platform::shell_command_line("printf", printed);
  auto outcome = util::run_process("sh", {"-c", line});
  ASSERT_TRUE(outcome.has_value());
  std::string expected;
  for (const auto& argument : arguments) expected += argument + "|";
  EXPECT_EQ(outcome->standard_output, expected);
}

TEST(AdministratorText, PkexecPassesCommandAndArgumentsAsTheyAre) {
  auto invocation = platform::pkexec_invocation("rm", {"-rf", "/home/u/Applications/My 'App'.app"});
  EXPECT_EQ(invocation.program, "/usr/bin/pkexec");
  // No shell stands between here and pkexec, so the arguments stay raw; quotes added here would
  // become part of the path. Only the display text is quoted.
  EXPECT_EQ(invocation.arguments, (Arguments{"rm", "-rf", "/home/u/Applications/My 'App'.app"}));
  EXPECT_EQ(invocation.display_text, R"(/usr/bin/pkexec rm '-rf' '/home/u/Applications/My '\''App'\''.app')");

  auto bare = platform::pkexec_invocation("true", {});
  EXPECT_EQ(bare.arguments, Arguments{"true"});
  EXPECT_EQ(bare.display_text, "/usr/bin/pkexec true");
}

// A fake "pkexec" with the given script body, chosen as the runner.
class FakePkexec : public ::testing::Test {
 protected:
  // The path is chosen before a script exists there. The test must call install before it runs a
  // command.
  void SetUp() override { util::use_administrator_runner(folder_.path() / "pkexec"); }
  // Clears the override even after a failed assertion, so that later tests do not point at a
  // deleted folder.
  void TearDown() override { util::use_administrator_runner(std::nullopt); }
  // May be called again within a test: it replaces the script at the same path. The mode is set
  // after writing because the file must be executable to be started as a program.
  void install(const std::string& body) {
    auto script = folder_.path() / "pkexec";
    testing::write_file(script, "#!/bin/sh\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  testing::TemporaryFolder folder_;
};

TEST_F(FakePkexec, RunsTheCommandWithExactArgumentsAndGivesItsOutput) {
  // Records its argv one per line, then runs the command as a real pkexec would.
  install("for argument in \"$@\"; do printf '%s\\n' \"$argument\" >> \"$0.log\"; done\nexec \"$@\"");
  // The name holds spaces, an apostrophe and double quotes, so a quoting slip would leave the
  // folder in place or change the log.
  auto victim = folder_.path() / "Old App's \"bundle\".app";
  std::filesystem::create_directories(victim / "Contents");

  logging::Capture capture;
  auto result = util::execute_command_with_gui_sudo("rm", {"-rf", victim.string()});
  ASSERT_TRUE(result.has_value()) << result.error().text();
  EXPECT_EQ(*result, "");
  EXPECT_FALSE(std::filesystem::exists(victim));
  EXPECT_EQ(testing::read_file(folder_.path() / "pkexec.log"), "rm\n-rf\n" + victim.string() + "\n");
  EXPECT_TRUE(
      capture.contains("sudo command : /usr/bin/pkexec rm '-rf' '" + folder_.path().string() + "/Old App'\\''s \"bundle\".app'"));
  EXPECT_EQ(capture.count("sudo command : "), 1u);

  // The byte 0xFF never occurs in valid UTF-8.
  auto echoed = util::execute_command_with_gui_sudo("printf", {"%s", "out\xff"});
  ASSERT_TRUE(echoed.has_value());
  EXPECT_EQ(*echoed, "out\xEF\xBF\xBD");  // invalid UTF-8 becomes U+FFFD
}

TEST_F(FakePkexec, FailureGivesTheRunnersStandardError) {
  struct Case {
    std::string body;
    std::string error;
  };
  // The script receives rm, -rf and target, so $3 is target. The word partial goes to standard
  // output and must not appear in the error. The last script kills itself and so has no exit code,
  // yet its standard error must still be returned.
  const Case cases[] = {
      {"echo 'Error executing command as another user: Not authorized' >&2; exit 127",
       "Error executing command as another user: Not authorized\n"},
      {"echo \"rm: cannot remove '$3': Operation not permitted\" >&2; echo partial; exit 1",
       "rm: cannot remove 'target': Operation not permitted\n"},
      {"echo dying >&2; kill -KILL $$", "dying\n"},
  };
  for (const auto& test : cases) {
    install(test.body);
    auto result = util::execute_command_with_gui_sudo("rm", {"-rf", "target"});
    ASSERT_FALSE(result.has_value()) << test.body;
    EXPECT_EQ(result.error().text(), test.error);
  }
}

TEST(AdministratorCommand, MissingRunnerCannotBeStarted) {
  testing::TemporaryFolder empty;
  util::use_administrator_runner(empty.path() / "pkexec");
  auto result = util::execute_command_with_gui_sudo("rm", {"-rf", "x"});
  // Reset before the assertions, because a failing ASSERT leaves the test at once and would keep
  // the override for later ones.
  util::use_administrator_runner(std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "Failed to execute command: No such file or directory");
}

// Whoever can change our PATH must not choose what the administrator prompt runs as root.
TEST(AdministratorCommand, RunnerIsNeverLookedUpOnPath) {
  testing::TemporaryFolder planted;
  for (const char* name : {"pkexec", "osascript"}) {
    // If started, the planted script leaves a file named after itself with .ran added, which is
    // what the checks at the end look for.
    testing::write_file(planted.path() / name, "#!/bin/sh\ntouch \"$0.ran\"\n");
    ::chmod((planted.path() / name).c_str(), 0755);
  }
  // The planted folder comes first, so a lookup by bare name would find these scripts before the
  // system's.
  testing::ScopedEnvironment path("PATH", (planted.path().string() + ":/usr/bin:/bin").c_str());

  EXPECT_EQ(platform::administrator_invocation("/bin/true", {}).program, "/usr/bin/pkexec");
  (void)util::execute_command_with_gui_sudo("/bin/true", {});  // the system's runner, if it is installed here
  EXPECT_FALSE(std::filesystem::exists(planted.path() / "pkexec.ran")) << "the runner was found on PATH";
  EXPECT_FALSE(std::filesystem::exists(planted.path() / "osascript.ran"));
}

}  // namespace
}  // namespace loftwise::install

// Starting programs directly: exit codes, signals, both output streams, missing programs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <stop_token>
#include <string>
#include <thread>

#include "util/own_environment.hpp"
#include "util/process.hpp"

namespace loftwise::util {
namespace {

TEST(RunProcess, ReportsExitCodeAndBothStreams) {
  auto outcome = run_process("sh", {"-c", "printf 'to out'; printf 'to err' >&2; exit 3"});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_FALSE(outcome->signal.has_value());
  EXPECT_EQ(outcome->standard_output, "to out");
  EXPECT_EQ(outcome->standard_error, "to err");
}

TEST(RunProcess, ArgumentsArriveUnchangedWithoutAShell) {
  const std::vector<std::string> arguments{"two words", "it's", "\"quoted\"", "back\\slash", "$HOME", "a;b", "*", ""};
  std::vector<std::string> command_line{"%s|"};
  command_line.insert(command_line.end(), arguments.begin(), arguments.end());
  auto outcome = run_process("printf", command_line);
  ASSERT_TRUE(outcome.has_value());
  std::string expected;
  for (const auto& argument : arguments) expected += argument + "|";
  EXPECT_EQ(outcome->standard_output, expected);
  EXPECT_EQ(outcome->exit_code, 0);
}

TEST(RunProcess, ProgramEndedBySignalHasNoExitCode) {
  auto outcome = run_process("sh", {"-c", "kill -TERM $$"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_FALSE(outcome->exit_code.has_value());
  EXPECT_EQ(outcome->signal, 15);
  EXPECT_EQ(describe_exit_code(outcome->exit_code), "None");
}

TEST(RunProcess, MissingProgramIsAStartError) {
  for (std::string program : {"loftwise-no-such-program", "/nonexistent/folder/program"}) {
    auto outcome = run_process(program, {});
    ASSERT_FALSE(outcome.has_value()) << program;
    EXPECT_EQ(outcome.error().text(), "No such file or directory");
  }
}

// A program that fills the error pipe while we would only be reading the output pipe (or the
// other way round) must not stall.
TEST(RunProcess, LargeOutputOnBothStreamsDoesNotStall) {
  auto outcome =
      run_process("sh", {"-c", "head -c 1000000 /dev/zero >&2; head -c 700000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->standard_error.size(), 1300000u);
  EXPECT_EQ(outcome->standard_output.size(), 700000u);
}

TEST(RunProcess, OutputCanBeDiscardedAndStandardInputIsEmpty) {
  auto outcome = run_process("sh", {"-c", "cat; echo done"}, {.keep_standard_output = false});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->standard_output, "");
}

TEST(RunProcess, TheProgramGetsNoDescriptorOfOursBeyondTheStandardThree) {
  int leaked = ::open("/dev/null", O_RDONLY);  // without close-on-exec, as libraries open files
  ASSERT_GE(leaked, 3);
  auto outcome = run_process("sh", {"-c", "ls /proc/$$/fd"});
  ::close(leaked);
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->standard_output.find(std::to_string(leaked) + "\n"), std::string::npos) << outcome->standard_output;
}

TEST(RunProcess, WithoutCapturedOutputOnlyTheProgramIsWaitedFor) {
  auto started = std::chrono::steady_clock::now();
  auto outcome = run_process("sh", {"-c", "sleep 30 & exit 5"}, {.capture_output = false});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_code, 5);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// The installer ignores SIGPIPE for itself; the programs it starts must not inherit that,
// or a 7z writing into a closed pipe would spin on EPIPE instead of ending.
TEST(RunProcess, ProgramsStartWithTheDefaultSigpipeAction) {
  auto previous = std::signal(SIGPIPE, SIG_IGN);
  // SigIgn in /proc is a hexadecimal mask; SIGPIPE (13) is bit 12.
  auto outcome = run_process("sh", {"-c", "sed -n 's/^SigIgn:[[:space:]]*//p' /proc/self/status"});
  std::signal(SIGPIPE, previous);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  auto ignored = std::stoull(outcome->standard_output, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SigIgn " << outcome->standard_output;
}

// What the installer sets for its own window (how it renders) must not reach the installed
// application it opens; what the user set reaches every program.
TEST(RunProcess, ProgramsGetTheUsersEnvironmentWithoutTheInstallersOwnSettings) {
  ::setenv("LOFTWISE_TEST_SET_BY_USER", "the user's", 1);
  EXPECT_FALSE(set_own_environment_variable("LOFTWISE_TEST_SET_BY_USER", "ours"));
  EXPECT_TRUE(set_own_environment_variable("LOFTWISE_TEST_SET_BY_INSTALLER", "1"));
  EXPECT_STREQ(::getenv("LOFTWISE_TEST_SET_BY_INSTALLER"), "1");

  auto outcome = run_process("env", {});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
  EXPECT_NE(outcome->standard_output.find("\nLOFTWISE_TEST_SET_BY_USER=the user's\n"), std::string::npos);
  EXPECT_EQ(outcome->standard_output.find("LOFTWISE_TEST_SET_BY_INSTALLER"), std::string::npos);
  EXPECT_NE(outcome->standard_output.find("PATH="), std::string::npos);
}

// A stopped run does not wait for the archiver: the program is killed, whether the stop
// comes while it runs or was requested before it started.
TEST(RunProcess, StopKillsTheProgram) {
  struct Case {
    const char* label;
    bool stopped_before;
    bool capture_output;
  };
  const Case cases[] = {{"stop while it runs", false, true},
                        {"stop while it runs, output not read", false, false},
                        {"stopped before it starts", true, true}};
  for (const auto& each : cases) {
    SCOPED_TRACE(each.label);
    std::stop_source stop;
    if (each.stopped_before) stop.request_stop();
    auto started = std::chrono::steady_clock::now();
    std::jthread stopper([&stop] {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      stop.request_stop();
    });
    auto outcome = run_process("sleep", {"30"}, {.capture_output = each.capture_output, .stop = stop.get_token()});
    ASSERT_TRUE(outcome.has_value()) << outcome.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(outcome->exit_code.has_value());
    EXPECT_EQ(outcome->signal, SIGKILL);
  }
  // A stop that could come but does not leaves the program alone.
  std::stop_source unused;
  auto outcome = run_process("sh", {"-c", "exit 4"}, {.stop = unused.get_token()});
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->exit_code, 4);
}

TEST(DescribeExitCode, UsesTheOptionalNotation) {
  EXPECT_EQ(describe_exit_code(0), "Some(0)");
  EXPECT_EQ(describe_exit_code(2), "Some(2)");
  EXPECT_EQ(describe_exit_code(255), "Some(255)");
  EXPECT_EQ(describe_exit_code(std::nullopt), "None");
}

}  // namespace
}  // namespace loftwise::util

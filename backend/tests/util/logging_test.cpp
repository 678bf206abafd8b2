// The log line format, the --debug switch, the size rule and rights of the log file, and the
// secrets of addresses kept out of log lines and error texts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>
#include <thread>

#include "support.hpp"
#include "util/error.hpp"
#include "util/logging.hpp"

namespace loftwise::util {
namespace {

TEST(Logging, DebugSwitchMatchesOnlyTheExactArgument) {
  struct Case {
    std::vector<std::string> arguments;
    bool debug;
  };
  const Case cases[] = {
      {{"/bin/loftwise"}, false},
      {{"/bin/loftwise", "--debug"}, true},
      {{"/bin/loftwise", "--feed-url", "x", "--debug", "more"}, true},
      {{"--debug"}, true},  // the program path counts too
      {{"/bin/loftwise", "--DEBUG"}, false},
      {{"/bin/loftwise", "--debug=1"}, false},
      {{"/bin/loftwise", "--debug "}, false},
      {{"/bin/loftwise", "-debug"}, false},
  };
  for (const auto& test : cases) EXPECT_EQ(logging::debug_requested(test.arguments), test.debug) << test.arguments.back();
}

TEST(Logging, LinesCarryUtcDateTimeTargetAndLevelWord) {
  logging::Capture log;
  logging::set_debug(true);
  logging::root().info("quit app");
  logging::parser().error("bad {}", 1);
  logging::download().debug("chunk");
  logging::util().warn("careful");
  logging::report().trace("fine");
  logging::set_debug(false);
  logging::download().debug("hidden at info");

  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex head(R"(\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\]\[([a-z:]+)\]\[([A-Z]+)\] (.*))");
  const std::string expected[][3] = {{"loftwise", "INFO", "quit app"},
                                     {"loftwise::parser", "ERROR", "bad 1"},
                                     {"loftwise::download", "DEBUG", "chunk"},
                                     {"loftwise::util", "WARN", "careful"}};
  for (std::size_t index = 0; index < lines.size(); ++index) {
    std::smatch parts;
    ASSERT_TRUE(std::regex_match(lines[index], parts, head)) << lines[index];
    EXPECT_EQ(parts[1], expected[index][0]);
    EXPECT_EQ(parts[2], expected[index][1]);
    EXPECT_EQ(parts[3], expected[index][2]);
  }
}

TEST(Logging, TimeIsUtc) {
  testing::ScopedEnvironment zone("TZ", "America/Los_Angeles");
  tzset();
  logging::Capture log;
  auto before = std::time(nullptr);
  logging::root().info("now");
  std::tm utc{};
  gmtime_r(&before, &utc);
  char expected_date[16];
  std::strftime(expected_date, sizeof expected_date, "[%Y-%m-%d]", &utc);
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].starts_with(expected_date)) << log.lines()[0];
  char expected_hour[8];
  std::strftime(expected_hour, sizeof expected_hour, "[%H:", &utc);
  EXPECT_EQ(log.lines()[0].substr(12, 4), expected_hour) << log.lines()[0];
}

TEST(Logging, LinesFromManyThreadsStayWhole) {
  testing::TemporaryFolder folder;
  auto file = folder.path() / "logs" / "Product Installer.log";
  ASSERT_TRUE(logging::start(file, false));
  std::vector<std::jthread> writers;
  for (int writer = 0; writer < 4; ++writer) {
    writers.emplace_back([writer] {
      for (int line = 0; line < 500; ++line) logging::root().info("writer {} line {} {}", writer, line, std::string(100, 'x'));
    });
  }
  writers.clear();
  logging::stop_console();
  std::istringstream content(testing::read_file(file));
  const std::regex whole(R"(\[[^\]]+\]\[[^\]]+\]\[loftwise\]\[INFO\] writer \d line \d+ x{100})");
  int count = 0;
  for (std::string line; std::getline(content, line); ++count) ASSERT_TRUE(std::regex_match(line, whole)) << line;
  EXPECT_EQ(count, 2000);
}

TEST(Logging, FileOfMoreThan40000BytesIsStartedAnew) {
  struct Case {
    std::size_t old_size;
    bool kept;
  };
  for (const Case test : {Case{40000, true}, Case{39999, true}, Case{40001, false}, Case{0, true}}) {
    testing::TemporaryFolder folder;
    auto file = folder.path() / "Product Installer.log";
    testing::write_file(file, std::string(test.old_size, 'o'));
    ASSERT_TRUE(logging::start(file, false));
    logging::root().info("new run");
    logging::stop_console();
    auto content = testing::read_file(file);
    if (test.kept) {
      EXPECT_EQ(content.substr(0, test.old_size), std::string(test.old_size, 'o')) << test.old_size;
      EXPECT_NE(content.find("] new run\n", test.old_size), std::string::npos) << test.old_size;
    } else {
      EXPECT_TRUE(content.starts_with("[")) << "the old file must be gone";
      EXPECT_EQ(content.find("oooo"), std::string::npos);
      EXPECT_LT(content.size(), 100u);
    }
  }
}

TEST(Logging, UnwritableLogFolderFailsStart) {
  testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "plain-file", "x");
  EXPECT_FALSE(logging::start(folder.path() / "plain-file" / "sub" / "x.log", false));
}

// Addresses holding a secret of every kind the masking hides, each spelled with "s3cret" in
// it, which no output may show.
constexpr std::string_view secret_addresses[] = {
    "https://bob:s3cret@cdn.example/feed.yml",          // a password
    "https://ghp_s3cret@cdn.example/feed.yml",          // a token as the user, no password
    "https://cdn.example/a.zip?token=s3cret&t=1.0",     // a query value
    "https://cdn.example/a.zip?s3cret-signature&t=1.0", // a parameter without "="
    "https://cdn.example/done#access_token=s3cret",     // the fragment
    "https://bob:pa#s3cret@cdn.example/feed.yml",       // typed raw into the password: "#",
    "https://bob:pa?s3cret@cdn.example/feed.yml",       // "?",
    "https://bob:pa/s3cret@cdn.example/feed.yml",       // "/",
    "https://bob:pa@s3cret@cdn.example/feed.yml",       // "@"
    "bob:s3cret@proxy.example:3128",                    // a proxy as the environment gives it
};

// Whatever a log call formats and whatever text an error carries, the secrets are masked
// on the way out: on the terminal, in the log file, in every other output of the log, and in
// the error's text and context.
TEST(AddressSecrets, NeverReachTheLogOrAnErrorText) {
  testing::TemporaryFolder folder;
  auto file = folder.path() / "state" / "Product Installer.log";
  ASSERT_TRUE(logging::start(file, false));
  logging::Capture captured;
  std::string errors;
  ::testing::internal::CaptureStdout();
  for (std::string_view address : secret_addresses) {
    logging::root().info("start get feed info from {}", address);
    logging::download().error("Failed to download 1/3 {}: {}", address, "timeout");
    auto error = fail("get " + std::string(address) + " error HTTP status 500");
    errors += error.error().text() + "\n" + Error("timeout").within("download installer from " + std::string(address)).context;
  }
  logging::stop_console();
  std::string terminal = ::testing::internal::GetCapturedStdout();
  std::string log_file = testing::read_file(file);
  std::string other_outputs;
  for (const auto& line : captured.lines()) other_outputs += line + "\n";

  for (const auto& [output, text] :
       {std::pair{"terminal", terminal}, {"log file", log_file}, {"capture", other_outputs}, {"error texts", errors}}) {
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << output << ":\n" << text;
  }
  EXPECT_EQ(captured.count("start get feed info from "), std::size(secret_addresses));
  EXPECT_NE(terminal.find("] start get feed info from https://***@cdn.example/feed.yml\n"), std::string::npos) << terminal;
  EXPECT_NE(log_file.find("] start get feed info from https://cdn.example/a.zip?***&t=1.0\n"), std::string::npos) << log_file;
  EXPECT_NE(errors.find("get https://cdn.example/done#*** error HTTP status 500"), std::string::npos) << errors;
}

// The log file is the user's alone, in a folder of the user's alone, also when an earlier
// version left them open to others.
TEST(Logging, FileAndFolderArePrivate) {
  for (bool left_open : {false, true}) {
    testing::TemporaryFolder folder;
    auto log_folder = folder.path() / "state" / "com.example.installer";
    auto file = log_folder / "Product Installer.log";
    if (left_open) {
      std::filesystem::create_directories(log_folder);
      testing::write_file(file, "old line\n");
      ::chmod(log_folder.c_str(), 0755);
      ::chmod(file.c_str(), 0644);
    }
    ASSERT_TRUE(logging::start(file, false));
    logging::root().info("line");
    logging::stop_console();
    struct stat status {};
    ASSERT_EQ(::stat(log_folder.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u) << left_open;
    ASSERT_EQ(::stat(file.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << left_open;
  }
}

// Another process of the same user plants a link (or a pipe) at the log's path: the start
// fails, and the file the link points to keeps its content and its mode.
TEST(Logging, APlantedLinkAtTheLogFileIsNotFollowed) {
  testing::TemporaryFolder folder;
  auto log_folder = folder.path() / "state" / "com.example.installer";
  std::filesystem::create_directories(log_folder);
  auto file = log_folder / "Product Installer.log";
  auto victim = folder.path() / "victim";
  testing::write_file(victim, "precious\n");
  ::chmod(victim.c_str(), 0644);
  std::filesystem::create_symlink(victim, file);

  auto started = logging::start(file, false);
  ASSERT_FALSE(started.has_value());
  EXPECT_NE(started.error().text().find("is a symbolic link"), std::string::npos) << started.error().text();
  logging::root().info("line");
  logging::stop_console();
  EXPECT_EQ(testing::read_file(victim), "precious\n");
  struct stat status {};
  ASSERT_EQ(::stat(victim.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0644u);

  std::filesystem::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_FALSE(logging::start(file, false).has_value());
}

}  // namespace
}  // namespace loftwise::util

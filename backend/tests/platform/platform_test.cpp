// Opening the installed application: the opener is started directly with the path as one
// argument and waited for (a fake xdg-open, chosen with the opener's test setting, records
// what it receives).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "platform/platform.hpp"
#include "support.hpp"

namespace loftwise::platform {
namespace {

class Opener : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    auto script = bin_.path() / "xdg-open";
    testing::write_file(script, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$0.log\"; done\n" + body + "\n");
    ::chmod(script.c_str(), 0755);
  }
  std::string received() const { return testing::read_file(bin_.path() / "xdg-open.log"); }
  void SetUp() override { use_opener(bin_.path() / "xdg-open"); }
  void TearDown() override { use_opener(std::nullopt); }
  testing::TemporaryFolder bin_;
};

TEST_F(Opener, PathReachesTheOpenerAsOneArgument) {
  install("exit 0");
  std::filesystem::path bundle = "/home/u/Applications/My 'App'; $(touch x).app";
  ASSERT_TRUE(open_application(bundle).has_value());
  EXPECT_EQ(received(), bundle.string() + "\n");
}

TEST_F(Opener, FailuresAreReportedForCallersThatCare) {
  install("echo 'no handler' >&2; exit 4");
  auto refused = open_application("/x.app");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "xdg-open failed, exit status Some(4)");

  std::filesystem::remove(bin_.path() / "xdg-open");
  EXPECT_FALSE(open_application("/x.app").has_value());
}

TEST_F(Opener, DoesNotWaitForTheApplicationItStarts) {
  // Openers start the application in the background; it inherits their output and may run
  // for hours. Only the opener itself is waited for.
  install("sleep 30 & exit 0");
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(open_application("/x.app").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

// A changed PATH must not choose the program that opens the installed application.
TEST(OpenerProgram, IsTheSystemsOwnByAbsolutePath) {
  use_opener(std::nullopt);
  EXPECT_EQ(opener_program(), "/usr/bin/xdg-open");

  testing::TemporaryFolder planted;
  testing::write_file(planted.path() / "xdg-open", "#!/bin/sh\ntouch \"$0.ran\"\n");
  ::chmod((planted.path() / "xdg-open").c_str(), 0755);
  testing::ScopedEnvironment path("PATH", (planted.path().string() + ":/usr/bin:/bin").c_str());
  (void)open_application(planted.path() / "no such.app");  // the system's opener, if it is installed here
  EXPECT_FALSE(std::filesystem::exists(planted.path() / "xdg-open.ran")) << "the opener was found on PATH";
}

}  // namespace
}  // namespace loftwise::platform

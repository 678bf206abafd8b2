// The single-instance guard: the hand-over message, the printed line, and the guard itself
// between threads of this process (the whole-program test covers two processes).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/single_instance.hpp"

namespace loftwise::platform {
namespace {

TEST(LaunchMessage, RoundTripsAnyBytes) {
  const Launch launches[] = {
      {{}, ""},
      {{"/bin/loftwise"}, "/home/a"},
      {{"/bin/loftwise", "--debug", "", "two\nlines", std::string("nul\0byte", 8), "\xff\xfe not utf-8", "12\n3:x"},
       "/tmp/with\nnewline"},
  };
  for (const auto& launch : launches) {
    auto decoded = decode_launch(encode_launch(launch));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, launch);
  }
}

TEST(LaunchMessage, AnythingElseIsRefused) {
  auto good = encode_launch({{"/bin/loftwise", "--debug"}, "/home/a"});
  EXPECT_FALSE(decode_launch(""));
  EXPECT_FALSE(decode_launch("hello"));
  EXPECT_FALSE(decode_launch(good + "x"));                       // trailing bytes
  EXPECT_FALSE(decode_launch(good.substr(0, good.size() - 1)));  // cut short
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n3\n0\n1\na"));    // fewer arguments than counted
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n-1\n0\n"));
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n99999999\n0\n"));
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n1\n0\n99999999999\n"));
  EXPECT_FALSE(decode_launch("loftwise-launch/2\n0\n0\n"));
}

TEST(LaunchLine, ProductArgumentsAndFolder) {
  EXPECT_EQ(launch_line("Sonvera Stream Recorder Installer", {{"/path/loftwise", "--debug"}, "/home/user"}),
            R"(Sonvera Stream Recorder Installer, ["/path/loftwise", "--debug"], /home/user)");
  EXPECT_EQ(launch_line("P", {{}, "/"}), "P, [], /");
  EXPECT_EQ(launch_line("P", {{"say \"hi\"", "a\\b", "tab\there", "line\nbreak", std::string("\0", 1), "\x1b"}, "/a b"}),
            R"(P, ["say \"hi\"", "a\\b", "tab\there", "line\nbreak", "\0", "\u{1b}"], /a b)");
}

TEST(SocketName, PerIdentifierUserAndSession) {
  auto name = single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1000, "/run/user/1000");
  EXPECT_EQ(name.rfind("loftwise-single-instance/com.sonvera.streamrec.converter.installer/1000/", 0), 0u);
  EXPECT_NE(name, single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1001, "/run/user/1000"));
  EXPECT_NE(name, single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1000, "/tmp/other"));
  EXPECT_NE(name, single_instance_socket_name("com.other.installer", 1000, "/run/user/1000"));
  EXPECT_EQ(name, single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1000, "/run/user/1000"));
  EXPECT_LE(single_instance_socket_name(std::string(500, 'x'), 4000000000u, std::string(500, 'y')).size(), 107u);
}

std::string unique_identifier() {
  return "test.loftwise.single-instance." + std::to_string(::getpid()) + "." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

TEST(Guard, TheSecondClaimFailsAndHandsOver) {
  auto identifier = unique_identifier();
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Launch> received;
  auto first = acquire_single_instance(identifier, [&](const Launch& launch) {
    std::lock_guard lock(mutex);
    received.push_back(launch);
    arrived.notify_all();
  });
  ASSERT_TRUE(first) << first.error().message;

  auto second = acquire_single_instance(identifier);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().another_instance_runs);

  Launch launch{{"/bin/loftwise", "--debug", "x y"}, "/somewhere"};
  ASSERT_TRUE(hand_over_launch(identifier, launch));
  std::unique_lock lock(mutex);
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received.front(), launch);
}

TEST(Guard, IsFreedWithItsHolder) {
  auto identifier = unique_identifier();
  {
    auto first = acquire_single_instance(identifier);
    ASSERT_TRUE(first);
  }
  EXPECT_FALSE(hand_over_launch(identifier, {{"a"}, "/"}));
  auto again = acquire_single_instance(identifier);
  EXPECT_TRUE(again);
}

TEST(Guard, OtherIdentifiersAndSessionsAreIndependent) {
  auto identifier = unique_identifier();
  auto first = acquire_single_instance(identifier);
  ASSERT_TRUE(first);
  EXPECT_TRUE(acquire_single_instance(identifier + ".other"));
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::string saved = old != nullptr ? old : "";
  ::setenv("XDG_RUNTIME_DIR", "/tmp/another-session-for-this-test", 1);
  EXPECT_TRUE(acquire_single_instance(identifier));
  if (old != nullptr) ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else ::unsetenv("XDG_RUNTIME_DIR");
}

}  // namespace
}  // namespace loftwise::platform

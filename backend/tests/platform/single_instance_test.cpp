// The single-instance guard: the hand-over message, the printed line, and the guard itself
// between threads of this process and against a child process (the whole-program tests
// cover two installers).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <condition_variable>
#include <mutex>

#include "platform/instance_lock.hpp"
#include "platform/single_instance.hpp"
#include "support.hpp"

namespace loftwise::platform {
namespace {

// Each launch has to come back equal after a trip through the encoder and decoder. The samples
// hold what would break a format split at separators: an empty argument, newlines, a NUL, bytes
// that are no UTF-8, and an argument that begins like a line holding a number.
TEST(LaunchMessage, RoundTripsAnyBytes) {
  // The NUL sample is built with its length, 3 + 1 + 4 = 8 bytes; from the bare literal the string
  // would end after "nul" and the case would test nothing.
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

// The decoder takes a message whole or not at all, since a misread one would hand the running
// installer arguments nobody gave.
TEST(LaunchMessage, AnythingElseIsRefused) {
  // A message from the encoder itself, so that one byte too many or too few is the sole flaw in
  // the two cases made from it.
  auto good = encode_launch({{"/bin/loftwise", "--debug"}, "/home/a"});
  EXPECT_FALSE(decode_launch(""));
  EXPECT_FALSE(decode_launch("hello"));
  EXPECT_FALSE(decode_launch(good + "x"));                       // trailing bytes
  EXPECT_FALSE(decode_launch(good.substr(0, good.size() - 1)));  // cut short
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n3\n0\n1\na"));    // fewer arguments than counted
  // A negative count must be refused and not wrap round to a huge unsigned one.
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n-1\n0\n"));
  // A count far beyond the bytes that follow has to end in a refusal, not in an attempt to read
  // that many arguments.
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n99999999\n0\n"));
  // The length 99999999999 does not fit in 32 bits, so a decoder that cut it down could take it
  // for a smaller one.
  EXPECT_FALSE(decode_launch("loftwise-launch/1\n1\n0\n99999999999\n"));
  EXPECT_FALSE(decode_launch("loftwise-launch/2\n0\n0\n"));
}

TEST(LaunchLine, ProductArgumentsAndFolder) {
  EXPECT_EQ(launch_line("Sonvera Stream Recorder Installer", {{"/path/loftwise", "--debug"}, "/home/user"}),
            R"(Sonvera Stream Recorder Installer, ["/path/loftwise", "--debug"], /home/user)");
  // Without arguments the brackets stay, so the line keeps its three parts.
  EXPECT_EQ(launch_line("P", {{}, "/"}), "P, [], /");
  EXPECT_EQ(launch_line("P", {{"say \"hi\"", "a\\b", "tab\there", "line\nbreak", std::string("\0", 1), "\x1b"}, "/a b"}),
            R"(P, ["say \"hi\"", "a\\b", "tab\there", "line\nbreak", "\0", "\u{1b}"], /a b)");
}

TEST(SocketName, PerIdentifierUserAndSession) {
  auto name = single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1000, "/run/user/1000");
  // rfind with position 0 can match at the start alone, so this tests a prefix: identifier, then
  // user id, then a part that depends on the runtime folder.
  EXPECT_EQ(name.rfind("loftwise-single-instance/com.sonvera.streamrec.converter.installer/1000/", 0), 0u);
  EXPECT_NE(name, single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1001, "/run/user/1000"));
  EXPECT_NE(name, single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1000, "/tmp/other"));
  EXPECT_NE(name, single_instance_socket_name("com.other.installer", 1000, "/run/user/1000"));
  // Equal inputs must give an equal name, or a second run could not find the socket of the first.
  EXPECT_EQ(name, single_instance_socket_name("com.sonvera.streamrec.converter.installer", 1000, "/run/user/1000"));
  // On Linux sun_path has 108 bytes, and an abstract name spends the first on a NUL, which leaves
  // 107. Overlong parts must therefore be shortened. The user id 4000000000 lies above the signed
  // 32-bit range.
  EXPECT_LE(single_instance_socket_name(std::string(500, 'x'), 4000000000u, std::string(500, 'y')).size(), 107u);
}

// The process id keeps test programs running side by side apart, and the clock's ticks keep the
// tests within one program apart.
std::string unique_identifier() {
  return "test.loftwise.single-instance." + std::to_string(::getpid()) + "." +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Each test's own per-user folder of the product, where the guard's lock lives.
struct GuardTest : ::testing::Test {
  // Declared first because the initializer of the folder below reads it. The product's folder is
  // not created here, so a claim has to cope with a path that does not exist yet.
  testing::TemporaryFolder home;
  std::filesystem::path folder = home.path() / "Product";
  std::string identifier = unique_identifier();
};

TEST_F(GuardTest, TheSecondClaimFailsAndHandsOver) {
  // These three come before the guard so that they outlive it: locals are destroyed in reverse
  // order, and the guard's callback refers to them.
  std::mutex mutex;
  std::condition_variable arrived;
  std::vector<Launch> received;
  auto first = acquire_single_instance(identifier, folder, [&](const Launch& launch) {
    std::lock_guard lock(mutex);
    received.push_back(launch);
    arrived.notify_all();
  });
  ASSERT_TRUE(first) << first.error().message;

  auto second = acquire_single_instance(identifier, folder);
  ASSERT_FALSE(second);
  // The flag tells a lock held by another run from a claim that failed for some other reason.
  EXPECT_TRUE(second.error().another_instance_runs);

  Launch launch{{"/bin/loftwise", "--debug", "x y"}, "/somewhere"};
  // The holder is found through the identifier; the product's folder plays no part in handing
  // over.
  auto handed = hand_over_launch(identifier, launch);
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(*handed, HandOver::taken);
  std::unique_lock lock(mutex);
  // The callback may have run before this wait begins. The predicate is tested first, so such an
  // early notification is not lost; a launch that does not arrive fails the test after five
  // seconds.
  ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(5), [&] { return !received.empty(); }));
  EXPECT_EQ(received.front(), launch);
}

// The command-line installer holds the guard without taking launches: a window installer
// started meanwhile learns that it was refused, so that it can tell the user.
TEST_F(GuardTest, AHolderWithoutCallbackRefusesTheHandOver) {
  auto holder = acquire_single_instance(identifier, folder);
  ASSERT_TRUE(holder) << holder.error().message;
  // A refusal is an answer from a living holder, so the call itself succeeds and the result holds
  // refused in place of taken.
  auto handed = hand_over_launch(identifier, {{"/bin/loftwise"}, "/"});
  ASSERT_TRUE(handed) << handed.error().text();
  EXPECT_EQ(*handed, HandOver::refused);
}

TEST_F(GuardTest, IsFreedWithItsHolder) {
  {
    // The guard lives until the end of this inner block, and its destructor is what gives the lock
    // back.
    auto first = acquire_single_instance(identifier, folder);
    ASSERT_TRUE(first);
  }
  // With nobody listening the hand-over is an error, unlike the refused answer of a holder without
  // callback.
  EXPECT_FALSE(hand_over_launch(identifier, {{"a"}, "/"}));
  auto again = acquire_single_instance(identifier, folder);
  EXPECT_TRUE(again);
}

// Two runs that share the product's folder exclude each other whatever their sessions are;
// runs of other products, or of other users (another folder), do not.
TEST_F(GuardTest, TheLockDecidesNotTheSession) {
  testing::ScopedEnvironment session("XDG_RUNTIME_DIR", "/run/user/first-session");
  auto first = acquire_single_instance(identifier, folder);
  ASSERT_TRUE(first) << first.error().message;
  // The first three rows vary the session and keep the folder, so they are refused. The last keeps
  // identifier and session but changes the folder, and is allowed although its socket name would
  // equal the holder's.
  struct Case {
    const char* name;
    const char* runtime_folder;
    std::string identifier;
    std::filesystem::path folder;
    bool refused;
  } cases[] = {
      {"same session", "/run/user/first-session", identifier, folder, true},
      {"another runtime folder", "/tmp/another-session-for-this-test", identifier, folder, true},
      {"no runtime folder", nullptr, identifier, folder, true},
      {"another product", "/run/user/first-session", identifier + ".other", home.path() / "Other", false},
      {"another user's folder", "/run/user/first-session", identifier, home.path() / "other-home" / "Product", false},
  };
  for (const auto& entry : cases) {
    testing::ScopedEnvironment runtime("XDG_RUNTIME_DIR", entry.runtime_folder);
    // The claim ends with its loop round, so a granted one cannot get in the way of a later row.
    auto claim = acquire_single_instance(entry.identifier, entry.folder);
    EXPECT_EQ(!claim, entry.refused) << entry.name;
    if (!claim) {
      EXPECT_TRUE(claim.error().another_instance_runs) << entry.name;
    }
  }
}

// The lock file is the user's alone, and a link planted in its place is not followed.
TEST_F(GuardTest, TheLockFileIsPrivateAndNoLink) {
  {
    auto guard = acquire_single_instance(identifier, folder);
    ASSERT_TRUE(guard) << guard.error().message;
    struct stat status {};
    // lstat looks at the path itself, where stat would follow a link and report on its target. The
    // mask 07777 also covers the set-id and sticky bits.
    ASSERT_EQ(::lstat(instance_lock_path(folder, identifier).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
  // A file left wider open is narrowed.
  ::chmod(instance_lock_path(folder, identifier).c_str(), 0666);
  {
    auto guard = acquire_single_instance(identifier, folder);
    ASSERT_TRUE(guard) << guard.error().message;
    struct stat status {};
    ASSERT_EQ(::stat(instance_lock_path(folder, identifier).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u);
  }
  std::filesystem::remove(instance_lock_path(folder, identifier));
  auto target = home.path() / "target";
  testing::write_file(target, "keep");
  std::filesystem::create_symlink(target, instance_lock_path(folder, identifier));
  auto refused = acquire_single_instance(identifier, folder);
  ASSERT_FALSE(refused);
  // This is no sign of another run, so the caller must not try to hand its launch over; the
  // separate unsafe_lock flag says why the claim failed.
  EXPECT_FALSE(refused.error().another_instance_runs);
  EXPECT_TRUE(refused.error().unsafe_lock) << "a link keeps no second run out: the run must stop";
  // Unchanged content shows that the claim neither emptied nor wrote the file behind the link.
  EXPECT_EQ(testing::read_file(target), "keep");
}

// Someone else holding the hand-over socket's name no longer blocks the run: the lock is
// the guard, and a later run is still refused.
TEST_F(GuardTest, ATakenSocketNameDoesNotBlockTheRun) {
  int squatter = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(squatter, 0);
  const char* session = std::getenv("XDG_RUNTIME_DIR");
  // The name must be made from the same user id and session as the guard's own, or the socket
  // would occupy some other name and prove nothing.
  auto name = single_instance_socket_name(identifier, ::getuid(), session != nullptr ? session : "");
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // An abstract address starts with a NUL, which the zeroed structure supplies, so the name goes
  // in from the second byte.
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  // The length stops right after the name. Abstract names are not NUL-terminated, and counting the
  // rest of sun_path would bind a different, longer name.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(squatter, reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(squatter, 4), 0);

  auto guard = acquire_single_instance(identifier, folder);
  EXPECT_TRUE(guard) << (guard ? "" : guard.error().message);
  auto second = acquire_single_instance(identifier, folder);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().another_instance_runs);
  ::close(squatter);
}

// The lock is held across processes and goes with its holder, however it ends.
TEST_F(GuardTest, AnotherProcessHoldsItUntilItEnds) {
  // The child reports through this pipe once it has tried its claim; without that, the parent
  // could claim first.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Claimed after the fork, so the lock belongs to the child and the parent holds no copy of it.
    auto guard = acquire_single_instance(identifier, folder);
    char byte = guard ? 'y' : 'n';
    (void)!::write(ready[1], &byte, 1);
    ::pause();
    ::_exit(0);
  }
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'y');
  // The child sits in pause() with its guard alive, so this claim meets a held lock.
  auto claim = acquire_single_instance(identifier, folder);
  EXPECT_FALSE(claim);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // SIGKILL runs no destructor, so the lock was given back by the kernel. waitpid has returned by
  // now, which means the child is gone and the claim does not race with its end.
  EXPECT_TRUE(acquire_single_instance(identifier, folder));
}

}  // namespace
}  // namespace loftwise::platform

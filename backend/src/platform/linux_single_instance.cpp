// The single-instance guard on Linux: the lock file, and an abstract Unix socket per
// identifier, user and session for the hand-over.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <utility>
#include <thread>

#include "platform/instance_lock.hpp"
#include "platform/single_instance.hpp"
#include "util/logging.hpp"

namespace loftwise::platform {
namespace {

constexpr std::string_view acknowledgement = "ok\n";
constexpr std::string_view refusal = "refused\n";  // the holder takes no launches
// 4 << 20 is 4,194,304 bytes; read_all gives up on anything longer, which bounds the memory one
// connection can take.
constexpr std::size_t largest_message = 4 << 20;
constexpr int receive_timeout_ms = 3000;

std::string system_error(std::string_view what) { return std::string(what) + ": " + std::strerror(errno); }

// Owns one descriptor and closes it once; -1 stands for none. A move leaves -1 behind, so early
// returns close what was opened, while a guard that took the descriptors keeps them open.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd = -1) : fd_(fd) {}
  ~FileDescriptor() { reset(); }
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Listener and sender both build the address here, so they meet only when identifier, user and
// XDG_RUNTIME_DIR agree. An unset variable counts as an empty one.
std::pair<sockaddr_un, socklen_t> socket_address(std::string_view identifier) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const char* session = std::getenv("XDG_RUNTIME_DIR");
  auto name = single_instance_socket_name(identifier, ::getuid(), session != nullptr ? session : "");
  // sun_path[0] stays NUL: an abstract name, gone with the last socket that holds it.
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  // The length is part of an abstract name and must stop at its last byte: the 2-byte family, the
  // leading NUL and a 20-byte name give 23. Passing the whole struct's size would make the
  // trailing zeros part of the name.
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + std::min(name.size(), sizeof address.sun_path - 1));
  return {address, length};
}

// An abstract socket has no file permissions, so another local user could connect to it or hold
// its name; the kernel's record of the peer decides instead. A failed query counts as another
// user.
bool peer_is_same_user(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) return false;
  return credentials.uid == ::getuid();
}

void set_timeouts(int fd, int milliseconds) {
  // 3000 ms becomes 3 s and 0 µs; 1500 ms would become 1 s and 500000 µs.
  timeval timeout{milliseconds / 1000, (milliseconds % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an error return; the default SIGPIPE would end the
    // process. send may take fewer bytes than offered, hence the loop.
    auto written = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Reads until the peer ends its side; nothing on time-out or when too long.
std::optional<std::string> read_all(int fd, std::size_t limit) {
  std::string bytes;
  char buffer[16384];
  for (;;) {
    auto received = ::recv(fd, buffer, sizeof buffer, 0);
    if (received < 0 && errno == EINTR) continue;
    if (received < 0) return std::nullopt;
    if (received == 0) return bytes;
    bytes.append(buffer, static_cast<std::size_t>(received));
    if (bytes.size() > limit) return std::nullopt;
  }
}

class LinuxInstanceGuard final : public InstanceGuard {
 public:
  LinuxInstanceGuard(InstanceLock lock, FileDescriptor listener, FileDescriptor wake_read, FileDescriptor wake_write,
                     LaunchCallback on_launch)
      : lock_(std::move(lock)),
        listener_(std::move(listener)),
        wake_read_(std::move(wake_read)),
        wake_write_(std::move(wake_write)),
        on_launch_(std::move(on_launch)) {
    // Started in the body, once the other members are initialised, because serve uses them at
    // once.
    thread_ = std::thread([this] { serve(); });
  }

  ~LinuxInstanceGuard() override {
    // The socket's thread ends before the lock goes, so that no later run is handed to us.
    char byte = 1;
    (void)!::write(wake_write_.get(), &byte, 1);
    if (thread_.joinable()) thread_.join();
  }

 private:
  void serve() {
    for (;;) {
      pollfd watched[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
      if (::poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // The pipe is looked at before the listener, so a waiting connection cannot hold up the
      // destructor's join.
      if (watched[1].revents != 0) return;
      if ((watched[0].revents & POLLIN) == 0) continue;
      FileDescriptor connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) continue;
      receive(connection.get());
    }
  }

  // Runs on the guard's thread, one connection at a time. Returning without an answer closes the
  // connection, and the sender then reports that the hand-over was not taken.
  void receive(int fd) {
    if (!peer_is_same_user(fd)) return;
    set_timeouts(fd, receive_timeout_ms);
    auto bytes = read_all(fd, largest_message);
    if (!bytes) return;
    auto launch = decode_launch(*bytes);
    if (!launch) {
      logging::root().debug("single instance: an unreadable hand-over was refused");
      return;
    }
    if (!on_launch_) {
      write_all(fd, refusal);
      return;
    }
    try {
      // The answer waits for the callback while the sender's read times out after 3 seconds, so a
      // slower callback makes the sender report failure although the launch arrived. An exception
      // leaving this thread would terminate the process, so it stops here and the launch is still
      // acknowledged.
      on_launch_(*launch);
    } catch (...) {
    }
    write_all(fd, acknowledgement);
  }

  // Members are destroyed in reverse order, so the listener closes before the lock is released,
  // and the next run to get the lock does not find the name still bound by this one.
  InstanceLock lock_;
  FileDescriptor listener_, wake_read_, wake_write_;
  LaunchCallback on_launch_;
  std::thread thread_;
};

// The lock alone: the socket's name is held by another process, of another user or a
// program of no concern to us. Later launches find the lock held and cannot hand over.
class LockOnlyGuard final : public InstanceGuard {
 public:
  explicit LockOnlyGuard(InstanceLock lock) : lock_(std::move(lock)) {}

 private:
  InstanceLock lock_;
};

}  // namespace

Launch current_launch(int argc, char** argv) {
  Launch launch;
  for (int index = 0; index < argc; ++index) launch.arguments.emplace_back(argv[index]);
  std::error_code error;
  // If the current directory cannot be read, the error overload gives an empty path and the launch
  // goes on with that.
  launch.working_directory = std::filesystem::current_path(error).string();
  return launch;
}

std::expected<std::unique_ptr<InstanceGuard>, AcquireFailure> acquire_single_instance(std::string_view identifier,
                                                                                      const std::filesystem::path& lock_folder,
                                                                                      LaunchCallback on_launch) {
  // The lock comes first because it decides which run is the single instance; the socket serves
  // only hand-overs. On the failed returns below the local lock is destroyed, which frees it for
  // another run.
  auto lock = lock_instance(lock_folder, identifier);
  if (!lock) return std::unexpected(std::move(lock.error()));
  FileDescriptor listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::unexpected(AcquireFailure{false, system_error("single instance socket")});
  auto [address, length] = socket_address(identifier);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    if (errno == EADDRINUSE) return std::make_unique<LockOnlyGuard>(std::move(*lock));
    return std::unexpected(AcquireFailure{false, system_error("single instance bind")});
  }
  if (::listen(listener.get(), 16) != 0) return std::unexpected(AcquireFailure{false, system_error("single instance listen")});
  int pipe_ends[2];
  if (::pipe2(pipe_ends, O_CLOEXEC) != 0) return std::unexpected(AcquireFailure{false, system_error("single instance pipe")});
  return std::make_unique<LinuxInstanceGuard>(std::move(*lock), std::move(listener), FileDescriptor(pipe_ends[0]),
                                              FileDescriptor(pipe_ends[1]), std::move(on_launch));
}

Result<HandOver> hand_over_launch(std::string_view identifier, const Launch& launch) {
  FileDescriptor connection(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!connection) return fail(system_error("single instance socket"));
  auto [address, length] = socket_address(identifier);
  if (::connect(connection.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    return fail(system_error("no instance to hand over to"));
  }
  // Checked before anything is sent, so the arguments and working directory do not reach another
  // user's process that holds the name.
  if (!peer_is_same_user(connection.get())) return fail("the instance runs as another user");
  set_timeouts(connection.get(), receive_timeout_ms);
  if (!write_all(connection.get(), encode_launch(launch))) return fail(system_error("single instance hand-over"));
  ::shutdown(connection.get(), SHUT_WR);
  // The holder reads until end of stream, so it answers only after the shutdown above; without it
  // both sides would wait until a time-out. The known answers are 3 and 8 bytes long, well within
  // the limit of 64.
  auto answer = read_all(connection.get(), 64);
  if (answer && *answer == acknowledgement) return HandOver::taken;
  if (answer && *answer == refusal) return HandOver::refused;
  return fail("the running instance did not take the hand-over");
}

}  // namespace loftwise::platform

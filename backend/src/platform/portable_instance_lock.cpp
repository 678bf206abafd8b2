// The single-instance lock, the same on every system: POSIX flock.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "platform/instance_lock.hpp"
#include "platform/single_instance.hpp"

namespace loftwise::platform {
namespace {

AcquireFailure unusable(std::string what) { return AcquireFailure{false, std::move(what)}; }
AcquireFailure unsafe(const std::string& what) {
  return AcquireFailure{false, "single instance lock " + what, /*unsafe_lock=*/true};
}

}  // namespace

std::filesystem::path instance_lock_path(const std::filesystem::path& folder, std::string_view identifier) {
  return folder / (std::string(identifier) + ".lock");
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (descriptor_ >= 0) ::close(descriptor_);
    descriptor_ = std::exchange(other.descriptor_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (descriptor_ >= 0) ::close(descriptor_);  // closing the last descriptor releases the lock
}

std::expected<InstanceLock, AcquireFailure> lock_instance(const std::filesystem::path& folder, std::string_view identifier) {
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(unusable("single instance folder " + folder.string() + ": " + error.message()));
  auto path = instance_lock_path(folder, identifier);
  // No link is followed: a link planted there must not make us create or lock a file of
  // someone else's choosing.
  int descriptor = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (descriptor < 0 && errno == ELOOP) return std::unexpected(unsafe(path.string() + " is a symbolic link"));
  if (descriptor < 0) return std::unexpected(unusable("single instance lock " + path.string() + ": " + std::strerror(errno)));
  InstanceLock lock(descriptor);
  struct stat status {};
  if (::fstat(descriptor, &status) != 0)
    return std::unexpected(unusable("single instance lock: " + std::string(std::strerror(errno))));
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid()) {
    return std::unexpected(unsafe(path.string() + " is not a file of this user"));
  }
  // A file left with wider rights (by an older installer, or by hand) is narrowed: nobody
  // else may even open it.
  if ((status.st_mode & 07777) != 0600) (void)::fchmod(descriptor, 0600);
  while (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(AcquireFailure{true, "another instance runs"});
    return std::unexpected(unusable("single instance lock: " + std::string(std::strerror(errno))));
  }
  return lock;
}

}  // namespace loftwise::platform

#pragma once
// The lock that makes the single-instance guard: an advisory lock (flock) held for the whole
// run on a file in the user's own folder of the product, the folder that holds
// componments.json. Everything a run writes lives under that folder, so whatever the
// session, the runtime folder or the display, two runs that would share files share this
// lock; a file of the user's own, mode 0600, cannot be locked by another user.
#include <expected>
#include <filesystem>
#include <string_view>
#include <utility>

#include "platform/single_instance.hpp"

namespace loftwise::platform {

// The file locked for the identifier inside the folder.
std::filesystem::path instance_lock_path(const std::filesystem::path& folder, std::string_view identifier);

// Holds the lock until destroyed (or until the process ends, however it ends).
class InstanceLock {
 public:
  InstanceLock() = default;
  explicit InstanceLock(int descriptor) : descriptor_(descriptor) {}
  InstanceLock(InstanceLock&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int descriptor_ = -1;
};

// Creates the folder when missing and takes the lock without waiting. Fails with
// another_instance_runs while another run holds it; with unsafe_lock when the path holds a
// link or anything but a regular file of this user; otherwise with neither when the file
// cannot be created or locked.
std::expected<InstanceLock, AcquireFailure> lock_instance(const std::filesystem::path& folder, std::string_view identifier);

}  // namespace loftwise::platform

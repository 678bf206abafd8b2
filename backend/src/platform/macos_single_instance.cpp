// The single-instance guard on macOS: the lock file alone. No launch is ever handed over
// (the system brings a running application forward by itself).
#include <unistd.h>

#include <filesystem>

#include "platform/instance_lock.hpp"
#include "platform/single_instance.hpp"

namespace loftwise::platform {
namespace {
class LockGuard final : public InstanceGuard {
 public:
  explicit LockGuard(InstanceLock lock) : lock_(std::move(lock)) {}

 private:
  InstanceLock lock_;
};
}  // namespace

Launch current_launch(int argc, char** argv) {
  Launch launch;
  for (int index = 0; index < argc; ++index) launch.arguments.emplace_back(argv[index]);
  std::error_code error;
  launch.working_directory = std::filesystem::current_path(error).string();
  return launch;
}

std::expected<std::unique_ptr<InstanceGuard>, AcquireFailure> acquire_single_instance(std::string_view identifier,
                                                                                      const std::filesystem::path& lock_folder,
                                                                                      LaunchCallback) {
  auto lock = lock_instance(lock_folder, identifier);
  if (!lock) return std::unexpected(std::move(lock.error()));
  return std::make_unique<LockGuard>(std::move(*lock));
}

Result<HandOver> hand_over_launch(std::string_view, const Launch&) { return fail("no single-instance guard on this system"); }

}  // namespace loftwise::platform

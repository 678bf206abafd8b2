// The single-instance guard on macOS does nothing: every launch runs, and no launch is
// ever handed over.
#include <unistd.h>

#include <filesystem>

#include "platform/single_instance.hpp"

namespace loftwise::platform {
namespace {
class NoGuard final : public InstanceGuard {};
}  // namespace

Launch current_launch(int argc, char** argv) {
  Launch launch;
  for (int index = 0; index < argc; ++index) launch.arguments.emplace_back(argv[index]);
  std::error_code error;
  launch.working_directory = std::filesystem::current_path(error).string();
  return launch;
}

std::expected<std::unique_ptr<InstanceGuard>, AcquireFailure> acquire_single_instance(std::string_view, LaunchCallback) {
  return std::make_unique<NoGuard>();
}

Result<HandOver> hand_over_launch(std::string_view, const Launch&) { return fail("no single-instance guard on this system"); }

}  // namespace loftwise::platform

#include "install/component_installation.hpp"

#include <system_error>

#include "install/extraction.hpp"
#include "install/staged_replacement.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::install {
namespace {

// This phase reports 0 up to (never reaching) 90 percent; the product archive's unpacking
// stands for the rest.
constexpr double installing_scale = 90.0;

bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

}  // namespace

Result<> install_components(std::span<const download::LocalComponent> components, const std::filesystem::path& dir,
                            install::InstallObserver& observer) {
  std::uint64_t total = 0;
  for (const auto& component : components) total += component.size;
  std::uint64_t installed = 0;

  for (const auto& component : components) {
    // 0 of 0 gives NaN on purpose: no sizes known, nothing to measure (the page receives null).
    double progress = static_cast<double>(installed) / static_cast<double>(total) * installing_scale;
    observer.stage_changed({install::InstallState::Installing, component.role, install::StageProgress{progress, total}});

    // Unpacked beside the component first: a damaged archive, a full disk or a killed
    // archiver then leaves the installed component as it was.
    const std::string archive = component.path.value_or("");
    logging::root().info("Extracting file: {} to {}", archive, util::quoted(dir.string()));
    auto old_dir = dir / component.role;
    auto staging = StagingFolder::create(old_dir);
    if (!staging) {
      logging::root().info("Failed to extract file: {}", archive);
      return std::unexpected(staging.error());
    }
    if (auto extracted = util::extract_with_progress(archive, staging->path().string()); !extracted) {
      logging::root().info("Failed to extract file: {}", archive);
      return std::unexpected(extracted.error().within("unpack the component " + component.role));
    }
    installed += component.size;
    logging::root().debug("Extracted file");

    if (entry_exists(old_dir)) {
      logging::root().debug("removing old component dir: {}", component.role);
      std::error_code error;
      std::filesystem::remove_all(old_dir, error);
      if (error) return fail(ErrorKind::disk, error.message());
    }
    if (auto moved = move_entries_into(staging->path(), dir); !moved) return moved;

    std::error_code removal_error;
    if (std::filesystem::remove(archive, removal_error)) logging::root().debug("Removed zip file");

    if (component.role == "node_modules" && entry_exists(dir / "node_modules.asar_tmp")) {
      logging::root().debug("rename node_modules.asar_tmp to node_modules.asar");
      std::error_code error;
      std::filesystem::rename(dir / "node_modules.asar_tmp", dir / "node_modules.asar", error);
      if (error) return fail(ErrorKind::disk, error.message());
    }
  }
  return {};
}

}  // namespace loftwise::install

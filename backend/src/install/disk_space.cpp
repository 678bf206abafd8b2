/*
 * Compares the bytes about to be written with the free space of the file systems they go to.
 * check_disk_space resolves each folder to one that exists, groups the needs by device number, and
 * then holds each group's sum against the free space read when its device was first met. Nothing
 * is reserved, so the answer describes only the moment of the call.
 */
#include "install/disk_space.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

namespace loftwise::install {
namespace {

constexpr std::uint64_t bytes_per_megabyte = 1000 * 1000;

std::uint64_t add_saturating(std::uint64_t left, std::uint64_t right) {
  return left > std::numeric_limits<std::uint64_t>::max() - right ? std::numeric_limits<std::uint64_t>::max() : left + right;
}

// The folder itself, or the nearest parent that exists.
std::filesystem::path nearest_existing(std::filesystem::path folder) {
  std::error_code error;
  // The root is its own parent, which ends the walk there; a relative path stops at its first
  // part, even if that does not exist.
  while (!std::filesystem::exists(folder, error) && folder.has_parent_path() && folder.parent_path() != folder) {
    folder = folder.parent_path();
  }
  return folder;
}

struct FileSystem {
  dev_t device = 0;
  std::filesystem::path first_folder;
  std::uint64_t needed = 0;
  std::uint64_t free = 0;
};

}  // namespace

Result<std::uint64_t> free_space(const std::filesystem::path& folder) {
  struct statvfs figures {};
  if (::statvfs(nearest_existing(folder).c_str(), &figures) != 0)
    return fail(ErrorKind::disk, std::system_category().message(errno));
  // f_bavail counts blocks of f_frsize bytes and leaves out those reserved for the superuser.
  return static_cast<std::uint64_t>(figures.f_bavail) * static_cast<std::uint64_t>(figures.f_frsize);
}

Result<> check_disk_space(std::span<const SpaceNeed> needs) {
  std::vector<FileSystem> file_systems;
  for (const auto& need : needs) {
    auto existing = nearest_existing(need.folder);
    struct stat status {};
    if (::stat(existing.c_str(), &status) != 0) continue;
    auto free = free_space(existing);
    if (!free) continue;
    auto known = std::find_if(file_systems.begin(), file_systems.end(),
                              [&](const FileSystem& file_system) { return file_system.device == status.st_dev; });
    // Needs of 300 and 200 bytes on one device become a single entry of 500, under the first one's
    // folder.
    if (known == file_systems.end()) {
      file_systems.push_back({status.st_dev, need.folder, need.bytes, *free});
    } else {
      known->needed = add_saturating(known->needed, need.bytes);
    }
  }
  for (const auto& file_system : file_systems) {
    if (file_system.needed <= file_system.free) continue;
    // Dividing before rounding up cannot overflow, even for a saturated sum: 1,000,001 bytes
    // needed gives 2 MB.
    std::uint64_t needed_megabytes =
        file_system.needed / bytes_per_megabyte + (file_system.needed % bytes_per_megabyte != 0 ? 1 : 0);
    return fail(ErrorKind::disk,
                fmt::format("not enough disk space in {}: needs {} MB, {} MB free", file_system.first_folder.string(),
                            needed_megabytes, file_system.free / bytes_per_megabyte));
  }
  return {};
}

}  // namespace loftwise::install

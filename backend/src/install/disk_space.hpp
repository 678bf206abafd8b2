#pragma once
// The pre-flight check for disk space: before the first byte is fetched, what the
// installation will write is compared with what the file systems have free, so that a user
// never waits for a download that cannot fit.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>

#include "util/error.hpp"

namespace loftwise::install {

// Bytes that will be written into one folder.
struct SpaceNeed {
  std::filesystem::path folder;
  std::uint64_t bytes = 0;
};

// The bytes an unprivileged writer may still use on the file system of `folder`, or of its
// nearest existing parent when the folder does not exist yet (it will be created there).
Result<std::uint64_t> free_space(const std::filesystem::path& folder);

// Folders on one file system add up (saturating, so a feed cannot wrap a huge size into a
// small one). The first file system that lacks room fails the check with
// "not enough disk space in <folder>: needs X MB, Y MB free", naming the first folder of the
// list on it; X is rounded up and Y down, in units of 1,000,000 bytes. A folder whose file
// system cannot be asked is passed over: the check must not stop an installation that
// would fit.
Result<> check_disk_space(std::span<const SpaceNeed> needs);

}  // namespace loftwise::install

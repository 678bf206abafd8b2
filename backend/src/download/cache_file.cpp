#include "download/cache_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::download {
namespace {

// The system's own words, as callers have always reported a file that cannot be opened.
std::string system_error(int error) { return std::system_category().message(error); }

// A link or special file where a cache file goes is not ours: it goes, so that the download
// starts afresh in a file of our own.
Result<> remove_planted_entry(const std::filesystem::path& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) return {};  // nothing there
  if (S_ISREG(status.st_mode) || S_ISDIR(status.st_mode)) return {};
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(ErrorKind::disk, system_error(errno));
  logging::download().warn("removed what was not a file: {}", util::quoted(path.string()));
  return {};
}

}  // namespace

Result<int> open_cache_file(const std::filesystem::path& path, CacheFileUse use) {
  // O_NONBLOCK: a pipe that got there after all must not hold the open.
  int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  switch (use) {
    case CacheFileUse::read: flags |= O_RDONLY; break;
    case CacheFileUse::write_anew: flags |= O_WRONLY | O_CREAT | O_TRUNC; break;
    case CacheFileUse::write_kept: flags |= O_WRONLY | O_CREAT; break;
  }
  if (use != CacheFileUse::read) {
    if (auto removed = remove_planted_entry(path); !removed) return std::unexpected(removed.error());
  }
  int descriptor = ::open(path.c_str(), flags, 0644);
  if (descriptor < 0) return fail(ErrorKind::disk, system_error(errno));
  struct stat status {};
  if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(descriptor);
    if (S_ISDIR(status.st_mode)) return fail(ErrorKind::disk, system_error(EISDIR));
    return fail(ErrorKind::disk, "not a regular file: " + util::quoted(path.string()));
  }
  // Back to blocking reads and writes on the file itself.
  ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  return descriptor;
}

bool is_plain_file(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::regular;
}

Result<std::filesystem::path> make_cache_folder(const std::filesystem::path& path) {
  std::error_code error;
  auto kind = std::filesystem::symlink_status(path, error).type();
  if (kind != std::filesystem::file_type::directory && kind != std::filesystem::file_type::not_found) {
    std::filesystem::remove(path, error);
    if (error) return fail(ErrorKind::disk, error.message() + ": " + util::quoted(path.string()));
    logging::download().warn("removed what was not a folder: {}", util::quoted(path.string()));
  }
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), error);
    if (error) return fail(ErrorKind::disk, error.message());
  }
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(ErrorKind::disk, system_error(errno));
  int folder = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (folder < 0) return fail(ErrorKind::disk, system_error(errno));
  int changed = ::fchmod(folder, 0700);
  int change_error = errno;
  ::close(folder);
  if (changed != 0) return fail(ErrorKind::disk, system_error(change_error));
  return path;
}

}  // namespace loftwise::download

#include "util/file_replacement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace loftwise::util {
namespace {

Error system_failure(int error) { return Error(ErrorKind::disk, std::system_category().message(error)); }

Result<> write_all(int descriptor, std::string_view text) {
  std::size_t written = 0;
  while (written < text.size()) {
    ssize_t count = ::write(descriptor, text.data() + written, text.size() - written);
    if (count < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(system_failure(errno));
    }
    written += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace

Result<> replace_file(const std::filesystem::path& path, std::string_view text, mode_t mode) {
  std::string pattern = path.string() + ".XXXXXX";
  std::vector<char> temporary(pattern.begin(), pattern.end());
  temporary.push_back('\0');
  // mkstemp creates the file with O_EXCL: it never opens what is already there, a link
  // included.
  int descriptor = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (descriptor < 0) return std::unexpected(system_failure(errno));
  auto give_up = [&](const Error& error) -> Result<> {
    ::close(descriptor);
    ::unlink(temporary.data());
    return std::unexpected(error);
  };
  // mkstemp makes the file 0600; the caller's mode is what a reader of the file expects.
  if (::fchmod(descriptor, mode) != 0) return give_up(system_failure(errno));
  if (auto written = write_all(descriptor, text); !written) return give_up(written.error());
  // On disk before the rename makes it the file: after a crash it is either the old text or
  // the whole new one.
  if (::fsync(descriptor) != 0) return give_up(system_failure(errno));
  if (::close(descriptor) != 0) {
    int error = errno;
    ::unlink(temporary.data());
    return std::unexpected(system_failure(error));
  }
  if (::rename(temporary.data(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.data());
    return std::unexpected(system_failure(error));
  }
  return {};
}

}  // namespace loftwise::util

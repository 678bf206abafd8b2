#include "install/extraction.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <mutex>
#include <span>

#include "platform/platform.hpp"
#include "util/logging.hpp"
#include "util/process.hpp"

namespace loftwise::util {
namespace {

std::mutex archiver_choice_mutex;
std::optional<std::filesystem::path> chosen_archiver;

constexpr std::array<unsigned char, 4> seven_zip_signature{0x37, 0x7A, 0xBC, 0xAF};
constexpr std::array<unsigned char, 4> zip_signature{0x50, 0x4B, 0x03, 0x04};

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

// Closes the archive on every way out, after the archiver has run.
class OpenFile {
 public:
  explicit OpenFile(int descriptor) : descriptor_(descriptor) {}
  ~OpenFile() {
    if (descriptor_ >= 0) ::close(descriptor_);
  }
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// Reads exactly the buffer's size from the start, going on after interrupted and short reads.
Result<> read_exactly(int descriptor, std::span<unsigned char> buffer) {
  std::size_t filled = 0;
  while (filled < buffer.size()) {
    ssize_t count = ::read(descriptor, buffer.data() + filled, buffer.size() - filled);
    if (count < 0) {
      if (errno == EINTR) continue;
      return fail(ErrorKind::disk, system_error_text(errno));
    }
    if (count == 0) return fail(ErrorKind::archive, "failed to fill whole buffer");
    filled += static_cast<std::size_t>(count);
  }
  return {};
}

}  // namespace

std::filesystem::path archiver_path() {
  std::lock_guard lock(archiver_choice_mutex);
  return chosen_archiver ? *chosen_archiver : platform::executable_dir() / "7z";
}

void use_archiver(std::optional<std::filesystem::path> path) {
  std::lock_guard lock(archiver_choice_mutex);
  chosen_archiver = std::move(path);
}

Result<std::filesystem::path> prepare_archiver() {
  auto path = archiver_path();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error) || ::access(path.c_str(), X_OK) != 0) {
    return fail(ErrorKind::archive, "failed to create `7z` binary command");
  }
  return path;
}

Result<> extract_with_progress(const std::string& archive, const std::string& target_dir) {
  OpenFile file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return fail(ErrorKind::disk, system_error_text(errno));

  std::array<unsigned char, 4> head{};
  if (auto read = read_exactly(file.get(), head); !read) return read;
  if (head != seven_zip_signature && head != zip_signature) return fail(ErrorKind::archive, "Unknown file format.");
  return extract_7z_with_progress(archive, target_dir);
}

Result<> extract_7z_with_progress(const std::string& archive, const std::string& target_dir) {
  auto archiver = prepare_archiver();
  if (!archiver) return std::unexpected(archiver.error());

  // Started directly with one argument each, so blanks or quotes in a path change nothing.
  auto outcome = run_process(archiver->string(), {"x", "-y", archive, "-o" + target_dir}, {.keep_standard_output = false});
  if (!outcome) {
    logging::util().info("{}", outcome.error().text());
    return fail(ErrorKind::archive, "exec 7z error", outcome.error().within("start " + archiver->string()));
  }
  logging::util().info("command exit status {}", describe_exit_code(outcome->exit_code));
  // 7-Zip exits with 1 after warnings (everything was extracted) and with 2 or more when it
  // could not extract; going on after that would leave a half-unpacked component in place.
  // An archiver ended by a signal (killed for memory, say) has no exit code and stopped
  // wherever it was: that is no extraction either.
  if (!outcome->exit_code || *outcome->exit_code >= 2) {
    return fail(ErrorKind::archive, "exec 7z error, error code " + describe_exit_code(outcome->exit_code));
  }
  return {};
}

}  // namespace loftwise::util

#pragma once
// The release key commands (keygen, public-key, sign, verify), shared by loftwise-sign, which
// builds before the installer's core because the demo's key is made with it, and by
// loftwise-release, which offers the same commands with the same flags, files and outputs.
// Needs nothing of the installer but util/'s key code.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/ed25519.hpp"
#include "util/error.hpp"

namespace loftwise::signing {

inline constexpr int exit_success = 0;
inline constexpr int exit_failure = 1;
inline constexpr int exit_usage = 2;

// True for the four commands run_signing_command knows.
bool is_signing_command(std::string_view command);

// Runs one of the four commands with the arguments after its name; `program` starts every
// message on standard error. Exit codes: 0 done, 1 failed, 2 wrong usage.
int run_signing_command(std::string_view program, std::string_view command, const std::vector<std::string>& arguments);

// The usage of the four commands, each line naming `program`.
std::string signing_usage(std::string_view program);

Result<std::string> read_whole_file(const std::filesystem::path& path);

// What a FEED.sig holds: Base64 of the signature of exactly `bytes`, and a line break.
Result<std::string> signature_file_text(const util::Ed25519PrivateKey& key, std::string_view bytes);

// A folder of this process's own beside `target` (in the same folder, so that a rename from
// it to the target stays on one file system), made by mkdtemp under a name nobody can guess
// and open to its owner alone: nobody can have planted a file or a link in it. Removed, with
// whatever is still in it, when the object goes.
class PrivateFolder {
 public:
  static Result<PrivateFolder> beside(const std::filesystem::path& target);
  const std::filesystem::path& path() const { return path_; }
  ~PrivateFolder();
  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;

 private:
  explicit PrivateFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// The mode open(2) gives a new file asked for 0666 under this process's umask: what the
// feed and its signature always had, which their upload to the web server relies on.
mode_t mode_for_new_files();

// Writes `text` to `path`, which must not exist yet (O_EXCL, never through a link), with
// `mode`; a file that could not be written whole is removed.
Result<> write_new_file(const std::filesystem::path& path, std::string_view text, mode_t mode);

// util::replace_file with the mode of a new file (mode_for_new_files): a reader never sees
// half a file, and a symbolic link at `path` is replaced, never written through.
Result<> replace_file(const std::filesystem::path& path, std::string_view text);

// The key named by --key, or else by LOFTWISE_SIGNING_KEY; empty when neither names one.
std::string signing_key_file(const std::string& from_flag);

}  // namespace loftwise::signing

#pragma once
// The highest version of the product this user has installed with this installer, kept in
// a small file beside componments.json. A build with public keys refuses feeds below it, so
// that a signed feed of an old release, served again, cannot take the product back; the
// installed application's own version alone would not do, as the user may delete it.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::install {

inline constexpr std::string_view version_record_file_name = "installed-version.json";

// The recorded version ({"version":"3.2.0"}), or nothing when there is no file. A file that
// is there but cannot be read, is no such object or holds no release version fails with the
// reason: only a missing record means that nothing was installed, and a damaged one must
// not lower the floor it keeps.
Result<std::optional<std::string>> read_recorded_version(const std::filesystem::path& record_file);

// After a successful installation of `version`: records it when it is a release version
// above the recorded one (or nothing is recorded), replacing the file as a whole. A record
// that cannot be read is never replaced (it is not known to be lower), and fails with its
// reason.
Result<> record_installed_version(const std::filesystem::path& record_file, std::string_view version);

}  // namespace loftwise::install

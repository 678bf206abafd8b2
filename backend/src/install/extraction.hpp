#pragma once
// Unpacking a downloaded archive with the 7z archiver that ships beside our executable.
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace loftwise::util {

// The archiver to run: "7z" in our executable's folder, unless one was chosen with
// use_archiver (tests point it at a build folder, or at a path that does not exist).
std::filesystem::path archiver_path();
void use_archiver(std::optional<std::filesystem::path> path);

// The archiver is runnable: it exists and may be executed. Fails with
// "failed to create `7z` binary command" otherwise.
Result<std::filesystem::path> prepare_archiver();

// Unpacks a 7z or ZIP archive (told apart by its first four bytes; nothing else is looked
// at) into `target_dir`. Fails with "failed to fill whole buffer" for a file shorter than
// four bytes, "Unknown file format." for other kinds, or extract_7z_with_progress's error.
Result<> extract_with_progress(const std::string& archive, const std::string& target_dir);

// Runs `7z x -y <archive> -o<target_dir>` and waits for it. Exit codes 0 and 1 (warnings,
// the files were extracted) are success; 2 and above end with
// "exec 7z error, error code Some(N)", since the archive was then not unpacked in full, and
// an archiver ended by a signal with "exec 7z error, error code None".
Result<> extract_7z_with_progress(const std::string& archive, const std::string& target_dir);

}  // namespace loftwise::util

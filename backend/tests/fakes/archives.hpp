#pragma once
// Archives made by the real 7z for tests: a tree of files written to a staging folder, then
// packed with every top-level entry of that folder at the archive's top level.
#include <filesystem>
#include <map>
#include <string>

namespace loftwise::testing {

// The 7z placed beside the build's executables.
std::filesystem::path archiver_for_tests();

// A script in `folder` that runs the real 7z with a file-size limit of 0, so that the
// system ends it with SIGXFSZ at the first byte it writes: an archiver killed by a signal
// halfway through its work, as one killed for memory would be. With `only_for`, only
// archives whose path holds that text meet this end; others unpack normally.
std::filesystem::path archiver_killed_by_signal(const std::filesystem::path& folder, const std::string& only_for = "");

// Writes each file (relative path to content), creating folders on the way.
void write_tree(const std::filesystem::path& root, const std::map<std::string, std::string>& files);

// Packs the top-level entries of `staging` into `archive`, links stored as links; the kind
// follows the archive's extension (".zip", ".7z"). Throws when 7z fails, so a broken fixture
// cannot pass unseen.
void pack_folder(const std::filesystem::path& staging, const std::filesystem::path& archive);

// write_tree into a fresh staging folder beside the archive, then pack_folder; the staging
// folder is removed afterwards.
void make_archive(const std::filesystem::path& archive, const std::map<std::string, std::string>& files);

}  // namespace loftwise::testing

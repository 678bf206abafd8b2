#pragma once
// Archives made by the real 7z for tests: a tree of files written to a staging folder, then
// packed with every top-level entry of that folder at the archive's top level.
#include <filesystem>
#include <map>
#include <string>

namespace loftwise::testing {

// The 7z placed beside the build's executables.
std::filesystem::path archiver_for_tests();

// Writes each file (relative path to content), creating folders on the way.
void write_tree(const std::filesystem::path& root, const std::map<std::string, std::string>& files);

// Packs the top-level entries of `staging` into `archive`; the kind follows the archive's
// extension (".zip", ".7z"). Throws when 7z fails, so a broken fixture cannot pass unseen.
void pack_folder(const std::filesystem::path& staging, const std::filesystem::path& archive);

// write_tree into a fresh staging folder beside the archive, then pack_folder; the staging
// folder is removed afterwards.
void make_archive(const std::filesystem::path& archive, const std::map<std::string, std::string>& files);

}  // namespace loftwise::testing

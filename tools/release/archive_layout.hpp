#pragma once
// What a product archive must look like inside for macOS to accept the application it holds:
// archivers that follow links or add Finder's metadata break a signed bundle, and macOS later
// calls the installed application "damaged". The release tool refuses such an archive
// before it is published (`feed`) or once it is (`check --full`).
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/error.hpp"

namespace loftwise::release {

struct ArchiveEntry {
  std::string path;  // as the archive stores it, "/" between folders
  bool folder = false;
  bool link = false;
};

// The archive's entries as 7z lists them (`7z l -slt -ba`).
Result<std::vector<ArchiveEntry>> list_archive(const std::filesystem::path& archive);

// Why the entries cannot make a bundle that keeps its signature, or nothing:
// - a framework's Versions folder without a Current link (lost, or stored as a copied folder:
//   the archiver followed the links);
// - AppleDouble files ("._name") or a __MACOSX folder, Finder's metadata that a signed
//   bundle must not hold.
std::optional<std::string> bundle_layout_problem(const std::vector<ArchiveEntry>& entries);

}  // namespace loftwise::release

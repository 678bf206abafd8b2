/*
 * Turns 7z's text listing of an archive into entries, then judges from their paths and link flags
 * whether a framework's links survived packing and no Finder metadata came along. list_archive
 * runs the external archiver and returns an error if that fails. bundle_layout_problem works on
 * such entries alone, without opening the archive, and returns one problem as text, or nothing.
 */
#include "release/archive_layout.hpp"

#include <map>
#include <sstream>

#include "install/extraction.hpp"
#include "util/process.hpp"

namespace loftwise::release {
namespace {

std::vector<std::string> segments_of(const std::string& path) {
  std::vector<std::string> segments;
  std::istringstream parts(path);
  for (std::string segment; std::getline(parts, segment, '/');) {
    if (!segment.empty()) segments.push_back(segment);
  }
  return segments;
}

// The mode 7z shows after the Windows attributes ("D drwxr-xr-x", " lrwxrwxrwx"): a link's
// begins with "l".
bool is_link_attribute(const std::string& attributes) {
  auto mode = attributes.find_last_of(' ');
  return mode != std::string::npos && mode + 1 < attributes.size() && attributes[mode + 1] == 'l';
}

}  // namespace

Result<std::vector<ArchiveEntry>> list_archive(const std::filesystem::path& archive) {
  auto archiver = util::prepare_archiver();
  if (!archiver) return std::unexpected(archiver.error());
  // -ba leaves out 7z's heading, whose own Path line would otherwise be read as an entry.
  auto outcome = util::run_process(archiver->string(), {"l", "-slt", "-ba", archive.string()});
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->exit_code != 0)
    return fail("7z cannot list the archive (exit code " + util::describe_exit_code(outcome->exit_code) + ")");
  std::vector<ArchiveEntry> entries;
  std::istringstream lines(outcome->standard_output);
  for (std::string line; std::getline(lines, line);) {
    // A Path line opens an entry, and the lines after it fill that one in until the next Path.
    if (line.starts_with("Path = ")) {
      entries.push_back(ArchiveEntry{line.substr(7), false, false});
    } else if (!entries.empty() && line == "Folder = +") {
      entries.back().folder = true;
    } else if (!entries.empty() && line.starts_with("Attributes = ")) {
      // The cut keeps the blank that starts a value such as " lrwxrwxrwx", which is_link_attribute
      // needs to find the mode.
      const std::string attributes = line.substr(13);
      if (attributes.starts_with("D")) entries.back().folder = true;
      entries.back().link = is_link_attribute(attributes);
    }
  }
  return entries;
}

std::optional<std::string> bundle_layout_problem(const std::vector<ArchiveEntry>& entries) {
  struct Versions {
    const ArchiveEntry* current = nullptr;  // the entry of Versions/Current itself
    bool anything_below_current = false;    // Current stored as a folder with contents
  };
  std::map<std::string, Versions> versions_folders;  // per framework's Versions folder
  for (const ArchiveEntry& entry : entries) {
    auto segments = segments_of(entry.path);
    std::string prefix;
    for (std::size_t index = 0; index < segments.size(); ++index) {
      const std::string& segment = segments[index];
      if (segment == "__MACOSX") return "the archive holds " + prefix + "__MACOSX/, Finder's metadata: pack it without";
      if (segment.starts_with("._")) {
        std::string problem = "the archive holds the AppleDouble file " + prefix;
        return problem.append(segment).append(", Finder's metadata: pack it without");
      }
      if (segment == "Versions" && index > 0 && segments[index - 1].ends_with(".framework")) {
        // The lookup creates the record even when this path names no Current, which is how a
        // missing link is noticed after the loop.
        Versions& versions = versions_folders[prefix + segment];
        if (index + 1 < segments.size() && segments[index + 1] == "Current") {
          // For A.framework/Versions/Current, index is 1 and there are 3 segments, so the entry is
          // Current itself; a fourth segment means that something lies below it.
          if (index + 2 == segments.size()) versions.current = &entry;
          else versions.anything_below_current = true;
        }
      }
      prefix += segment + "/";
    }
  }
  for (const auto& [folder, versions] : versions_folders) {
    if (versions.current == nullptr && !versions.anything_below_current) {
      return folder + " has no Current link: the archiver lost the framework's links";
    }
    // current can be null here only if something lies below Current, and then the first test
    // settles it before the pointer is read.
    if (versions.anything_below_current || !versions.current->link) {
      return folder + "/Current is a folder, not a link: the archiver followed the framework's links";
    }
  }
  return std::nullopt;
}

}  // namespace loftwise::release

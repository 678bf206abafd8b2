#pragma once
// Replacing an installed folder without ever leaving the user with nothing: the new content
// is unpacked into a staging folder beside its final place (same folder, so the same file
// system and moves are renames), and only once that has worked does the old content go.
#include <filesystem>
#include <optional>
#include <string>

#include "util/error.hpp"

namespace loftwise::install {

// Where the new content of `target` is unpacked: "." + its name + ".loftwise-staging", in
// the same folder. A leading dot keeps it out of the user's sight (Finder, file managers).
std::filesystem::path staging_path_for(const std::filesystem::path& target);

// Where the old content of `target` is kept while the new one moves in:
// "." + its name + ".loftwise-old", in the same folder.
std::filesystem::path set_aside_path_for(const std::filesystem::path& target);

// An empty staging folder for `target`, removed with everything inside when the object goes
// (after a failure, or with what is left once the new content has moved out). A leftover of
// an earlier run that ended abruptly is removed first.
class StagingFolder {
 public:
  static Result<StagingFolder> create(const std::filesystem::path& target);
  ~StagingFolder();
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  StagingFolder(const StagingFolder&) = delete;
  StagingFolder& operator=(const StagingFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  explicit StagingFolder(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Moves `source` to `target` the way the archiver writing there would have left it: a folder
// onto a folder merges entry by entry, anything else replaces what was at `target`. Fails
// with the file system's error.
Result<> move_merging(const std::filesystem::path& source, const std::filesystem::path& target);

// Moves every entry of `folder` into `destination` with move_merging.
Result<> move_entries_into(const std::filesystem::path& folder, const std::filesystem::path& destination);

}  // namespace loftwise::install

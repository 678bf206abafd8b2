/*
 * Prepares a hidden folder beside the target and moves finished content out of it by renames.
 * StagingFolder owns that folder on disk from create until its destructor, and a move hands the
 * ownership on. move_merging and move_entries_into call each other, going one level deeper
 * wherever both sides have a folder.
 */
#include "install/staged_replacement.hpp"

#include <system_error>
#include <vector>

namespace loftwise::install {
namespace {

// For /Applications/Demo.app and the suffix .loftwise-old this gives
// /Applications/.Demo.app.loftwise-old.
std::filesystem::path sibling(const std::filesystem::path& target, std::string_view suffix) {
  return target.parent_path() / ("." + target.filename().string() + std::string(suffix));
}

// Looks at the entry itself without following links, so a dangling symbolic link still counts as
// existing and gets cleared before a rename.
bool entry_exists(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

// A symbolic link to a folder is not a real folder here, so merging never writes through a link
// into the place it points to.
bool is_real_folder(const std::filesystem::path& path) {
  std::error_code error;
  return std::filesystem::is_directory(std::filesystem::symlink_status(path, error));
}

}  // namespace

std::filesystem::path staging_path_for(const std::filesystem::path& target) { return sibling(target, ".loftwise-staging"); }

std::filesystem::path set_aside_path_for(const std::filesystem::path& target) { return sibling(target, ".loftwise-old"); }

Result<StagingFolder> StagingFolder::create(const std::filesystem::path& target) {
  auto path = staging_path_for(target);
  std::error_code error;
  std::filesystem::remove_all(path, error);
  if (error) return fail(ErrorKind::disk, error.message());
  std::filesystem::create_directories(path, error);
  if (error) return fail(ErrorKind::disk, error.message());
  return StagingFolder(std::move(path));
}

// The emptied path tells the destructor of the moved-from object to do nothing; otherwise it would
// delete the folder its new owner still uses.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }

StagingFolder::~StagingFolder() {
  if (path_.empty()) return;
  std::error_code ignored;  // a leftover is removed by the next run
  std::filesystem::remove_all(path_, ignored);
}

Result<> move_merging(const std::filesystem::path& source, const std::filesystem::path& target) {
  std::error_code error;
  if (is_real_folder(source) && is_real_folder(target)) return move_entries_into(source, target);
  // A rename cannot replace a folder that has entries, or swap a file for a folder, so the old
  // entry goes first.
  if (entry_exists(target)) {
    std::filesystem::remove_all(target, error);
    if (error) return fail(ErrorKind::disk, error.message());
  }
  std::filesystem::rename(source, target, error);
  if (error) return fail(ErrorKind::disk, error.message());
  return {};
}

Result<> move_entries_into(const std::filesystem::path& folder, const std::filesystem::path& destination) {
  std::error_code error;
  // The names are collected before anything moves, because the renames change the very folder
  // being iterated.
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    entries.push_back(entry->path());
  }
  if (error) return fail(ErrorKind::disk, error.message());
  for (const auto& entry : entries) {
    // The first failure ends the loop; entries moved before it stay at the destination.
    if (auto moved = move_merging(entry, destination / entry.filename()); !moved) return moved;
  }
  return {};
}

}  // namespace loftwise::install

#include "download/download_cache.hpp"

#include <map>
#include <string>
#include <system_error>

#include "download/cache_file.hpp"
#include "download/file_name.hpp"
#include "download/partial_record.hpp"

namespace loftwise::download {

namespace {

void remove_entry(const std::filesystem::path& entry) {
  std::error_code ignored;
  std::filesystem::remove_all(entry, ignored);  // a symbolic link goes, never what it points at
}

// Asked only of an entry already known to be a regular file of its own (lstat).
bool older_than_lifetime(const std::filesystem::path& entry, std::filesystem::file_time_type now) {
  std::error_code error;
  auto modified = std::filesystem::last_write_time(entry, error);
  return !error && now - modified > cache_entry_lifetime;
}

}  // namespace

void tidy_download_cache(const std::filesystem::path& cache_dir, const std::vector<parser::Component>& components,
                         std::filesystem::file_time_type now) {
  // Per role, the URL fetched this time and the name of its file.
  std::map<std::string, std::pair<std::string, std::string>, std::less<>> wanted;
  for (const auto& component : components) {
    std::string fetch_url = component.url + "?t=" + component.version;
    auto name = get_file_name(fetch_url);
    if (name && !name->empty()) wanted.emplace(component.role, std::pair{fetch_url, *name});
  }
  std::error_code error;
  for (const auto& role_entry : std::filesystem::directory_iterator(cache_dir, error)) {
    auto role = role_entry.path().filename().string();
    auto found = wanted.find(role);
    std::error_code kind;
    // Every entry is judged by itself (lstat): a link is neither the folder nor the file it
    // points at, and goes.
    if (found == wanted.end() || role_entry.symlink_status(kind).type() != std::filesystem::file_type::directory) {
      remove_entry(role_entry.path());
      continue;
    }
    const auto& [fetch_url, file_name] = found->second;
    const auto record_name = file_name + std::string(partial_record_suffix);
    std::error_code inner;
    for (const auto& entry : std::filesystem::directory_iterator(role_entry.path(), inner)) {
      auto name = entry.path().filename().string();
      bool keep =
          (name == file_name || name == record_name) && is_plain_file(entry.path()) && !older_than_lifetime(entry.path(), now);
      if (keep && name == record_name) {
        auto record = read_partial_record(entry.path());
        keep = record && record->url == fetch_url;
      }
      if (!keep) remove_entry(entry.path());
    }
    // A file whose record went is complete or worthless; either way the digest decides. A
    // record whose file went has nothing left to resume.
    auto file = role_entry.path() / file_name;
    if (!is_plain_file(file)) remove_entry(role_entry.path() / record_name);
  }
}

}  // namespace loftwise::download

#pragma once
// The installer cache between runs. Downloads of a failed run stay there to be reused or
// resumed by the next one; what can no longer serve goes at the start of a run.
#include <chrono>
#include <filesystem>
#include <vector>

#include "feed/feed.hpp"

namespace loftwise::download {

inline constexpr std::chrono::hours cache_entry_lifetime{24 * 7};

// Removes from `cache_dir` everything the components of this feed will not use: folders of
// roles the feed does not list, files (and their records) other than the one each
// component fetches now (another version, another name), records made for another URL, and
// anything not modified for a week. Errors are ignored: a leftover only costs disk space.
void tidy_download_cache(const std::filesystem::path& cache_dir, const std::vector<parser::Component>& components,
                         std::filesystem::file_time_type now = std::filesystem::file_time_type::clock::now());

}  // namespace loftwise::download

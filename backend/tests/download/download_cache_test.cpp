// The installer cache between runs: what a new run keeps for reuse or resume, and what goes.
#include <gtest/gtest.h>

#include <filesystem>

#include "download/download_cache.hpp"
#include "download/partial_record.hpp"
#include "support.hpp"

namespace loftwise::download {
namespace {

using testing::write_file;

TEST(DownloadCache, KeepsOnlyWhatThisFeedFetchesAndIsNotAWeekOld) {
  testing::TemporaryFolder cache;
  const std::vector<parser::Component> feed = {
      {"fonts", "2.0", "https://cdn.example/fonts/Fonts-2.0.zip", "", 10},
      {"installer", "3.1", "https://cdn.example/app/App-3.1.zip", "", 20},
  };
  auto record_for = [](const std::string& url) { return PartialRecord{url, 20, "\"e\"", "", {{0, 19, 5}}}; };
  auto now = std::filesystem::file_time_type::clock::now();

  struct Entry {
    std::string path;
    bool kept;
    std::optional<PartialRecord> record = std::nullopt;  // written as a record when given
  };
  const std::vector<Entry> entries = {
      {"fonts/fonts-2.0.zip", true},
      {"installer/app-3.1.zip", true},
      {"installer/app-3.1.zip.partial.json", true, record_for("https://cdn.example/app/App-3.1.zip?t=3.1")},
      // Another version's file and its record.
      {"fonts/fonts-1.9.zip", false},
      {"fonts/fonts-1.9.zip.partial.json", false, record_for("https://cdn.example/fonts/Fonts-1.9.zip?t=1.9")},
      // A role the feed no longer lists, with everything in it.
      {"plugins/plugins.zip", false},
      // Leftovers of an interrupted record write, and files outside any role folder.
      {"fonts/fonts-2.0.zip.partial.json.tmp", false},
      {"stray.zip", false},
  };
  for (const auto& entry : entries) {
    auto path = cache.path() / entry.path;
    std::filesystem::create_directories(path.parent_path());
    if (entry.record) {
      ASSERT_TRUE(write_partial_record(path, *entry.record));
    } else {
      write_file(path, "bytes");
    }
  }
  tidy_download_cache(cache.path(), feed, now);
  for (const auto& entry : entries) EXPECT_EQ(std::filesystem::exists(cache.path() / entry.path), entry.kept) << entry.path;
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "plugins"));

  // A week later, what was kept goes as well; a record made for another URL goes at once,
  // and so does a record whose file is gone.
  ASSERT_TRUE(write_partial_record(cache.path() / "fonts" / "fonts-2.0.zip.partial.json",
                                   record_for("https://cdn.example/fonts/Fonts-2.0.zip?t=2.0&other")));
  tidy_download_cache(cache.path(), feed, now);
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "fonts" / "fonts-2.0.zip.partial.json"));
  EXPECT_TRUE(std::filesystem::exists(cache.path() / "fonts" / "fonts-2.0.zip"));
  std::filesystem::remove(cache.path() / "installer" / "app-3.1.zip");
  tidy_download_cache(cache.path(), feed, now);
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "installer" / "app-3.1.zip.partial.json"));

  tidy_download_cache(cache.path(), feed, now + std::chrono::hours(24 * 8));
  EXPECT_FALSE(std::filesystem::exists(cache.path() / "fonts" / "fonts-2.0.zip"));
}

}  // namespace
}  // namespace loftwise::download

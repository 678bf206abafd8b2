// The installer cache between runs: what a new run keeps for reuse or resume, and what goes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "download/cache_file.hpp"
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

// Links are judged by themselves: one where a wanted file, record or role folder would be
// goes, and whatever it points at stays untouched.
TEST(DownloadCache, LinksGoAndWhatTheyPointAtStays) {
  testing::TemporaryFolder root;
  const auto cache = root.path() / "cache";
  const auto outside = root.path() / "outside";
  const std::vector<parser::Component> feed = {
      {"fonts", "2.0", "https://cdn.example/fonts/Fonts-2.0.zip", "", 10},
      {"installer", "3.1", "https://cdn.example/app/App-3.1.zip", "", 20},
  };
  std::filesystem::create_directories(outside / "folder");
  write_file(outside / "file", "bytes");
  write_file(outside / "folder" / "app-3.1.zip", "bytes");
  ASSERT_TRUE(
      write_partial_record(outside / "record", {"https://cdn.example/fonts/Fonts-2.0.zip?t=2.0", 10, "\"e\"", "", {{0, 9, 5}}}));
  std::filesystem::create_directories(cache / "fonts");
  std::filesystem::create_symlink(outside / "file", cache / "fonts" / "fonts-2.0.zip");
  std::filesystem::create_symlink(outside / "record", cache / "fonts" / "fonts-2.0.zip.partial.json");
  std::filesystem::create_symlink(outside / "folder", cache / "installer");

  tidy_download_cache(cache, feed, std::filesystem::file_time_type::clock::now());
  for (const char* gone : {"fonts/fonts-2.0.zip", "fonts/fonts-2.0.zip.partial.json", "installer"}) {
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(cache / gone))) << gone;
  }
  EXPECT_EQ(testing::read_file(outside / "file"), "bytes");
  EXPECT_EQ(testing::read_file(outside / "folder" / "app-3.1.zip"), "bytes");
  EXPECT_TRUE(read_partial_record(outside / "record"));
}

// The cache folder is the user's alone, whatever was there before.
TEST(CacheFolder, IsMadePrivate) {
  testing::TemporaryFolder root;
  const auto cache = root.path() / "installer-cache";
  const auto elsewhere = root.path() / "elsewhere";
  struct Case {
    std::string name;
    std::function<void()> prepare;
  };
  const std::vector<Case> cases = {
      {"missing", [] {}},
      {"open to all",
       [&] {
         std::filesystem::create_directory(cache);
         ::chmod(cache.c_str(), 0777);
       }},
      {"a link to another folder",
       [&] {
         std::filesystem::create_directory(elsewhere);
         ::chmod(elsewhere.c_str(), 0755);
         std::filesystem::create_directory_symlink(elsewhere, cache);
       }},
      {"a file", [&] { write_file(cache, "x"); }},
  };
  for (const auto& each : cases) {
    std::filesystem::remove_all(cache);
    std::filesystem::remove_all(elsewhere);
    each.prepare();
    auto made = make_cache_folder(cache);
    ASSERT_TRUE(made) << each.name << ": " << made.error().text();
    struct stat status {};
    ASSERT_EQ(::lstat(cache.c_str(), &status), 0) << each.name;
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << each.name;
    EXPECT_EQ(status.st_mode & 07777, 0700u) << each.name;
    if (std::filesystem::exists(elsewhere)) {
      ASSERT_EQ(::stat(elsewhere.c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 07777, 0755u) << each.name << ": the link's target was changed";
    }
  }
}

// What may sit where a cache file is opened: only a regular file is ever used; for writing,
// a link or pipe is replaced by a file of our own, a folder is refused.
TEST(CacheFile, OpensOnlyRegularFiles) {
  testing::TemporaryFolder root;
  const auto path = root.path() / "file";
  const auto target = root.path() / "target";
  enum class Entry { none, file, link, pipe, folder };
  struct Case {
    std::string name;
    Entry entry;
    CacheFileUse use;
    bool opened;
  };
  const std::vector<Case> cases = {
      {"read a file", Entry::file, CacheFileUse::read, true},
      {"read a link", Entry::link, CacheFileUse::read, false},
      {"read a pipe", Entry::pipe, CacheFileUse::read, false},
      {"read nothing", Entry::none, CacheFileUse::read, false},
      {"write a new file", Entry::none, CacheFileUse::write_anew, true},
      {"write over a link", Entry::link, CacheFileUse::write_anew, true},
      {"resume in a link", Entry::link, CacheFileUse::write_kept, true},
      {"write over a pipe", Entry::pipe, CacheFileUse::write_kept, true},
      {"write over a folder", Entry::folder, CacheFileUse::write_anew, false},
  };
  for (const auto& each : cases) {
    std::filesystem::remove_all(path);
    write_file(target, "target");
    switch (each.entry) {
      case Entry::none: break;
      case Entry::file: write_file(path, "mine"); break;
      case Entry::link: std::filesystem::create_symlink(target, path); break;
      case Entry::pipe: ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); break;
      case Entry::folder: std::filesystem::create_directory(path); break;
    }
    auto opened = open_cache_file(path, each.use);
    EXPECT_EQ(opened.has_value(), each.opened) << each.name;
    if (opened) {
      if (each.use != CacheFileUse::read) {
        EXPECT_EQ(::write(*opened, "new", 3), 3) << each.name;
      }
      ::close(*opened);
      EXPECT_EQ(std::filesystem::symlink_status(path).type(), std::filesystem::file_type::regular) << each.name;
    }
    EXPECT_EQ(testing::read_file(target), "target") << each.name;
  }
}

}  // namespace
}  // namespace loftwise::download

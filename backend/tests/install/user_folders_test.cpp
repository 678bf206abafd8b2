// The per-user folders.
#include <gtest/gtest.h>

#include "support.hpp"
#include "install/user_folders.hpp"

namespace loftwise::install {
namespace {

TEST(AppDataDir, IsTheDataFolderJoinedWithTheName) {
  testing::TemporaryFolder home;
  testing::ScopedEnvironment home_variable("HOME", home.path().c_str());
  {
    // Without XDG_DATA_HOME the result falls back to .local/share under HOME, and the spaces in
    // the name are kept as they are.
    testing::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
    EXPECT_EQ(*util::get_appdata_dir("Sonvera Stream Recorder"), home.path() / ".local/share/Sonvera Stream Recorder");
  }
  {
    testing::ScopedEnvironment data("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(*util::get_appdata_dir("X"), std::filesystem::path("/srv/data/X"));
  }
  {
    // A relative value counts as unset, so the lookup falls back to HOME instead of depending on
    // the working directory.
    testing::ScopedEnvironment data("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(*util::get_appdata_dir("X"), home.path() / ".local/share/X");
  }
  // Checked after all three lookups: working out the path must not create any folder under HOME.
  EXPECT_FALSE(std::filesystem::exists(home.path() / ".local"));
}

TEST(AppDataDir, NoHomeIsAnError) {
  // Both variables are cleared, because either one could still supply a folder.
  testing::ScopedEnvironment home_variable("HOME", nullptr);
  testing::ScopedEnvironment data("XDG_DATA_HOME", nullptr);
  auto result = util::get_appdata_dir("X");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Could not find app data directory");
}

TEST(MakeDirExist, CreatesEveryLevelOrLeavesWhatIsThere) {
  testing::TemporaryFolder folder;
  auto nested = folder.path() / "a" / "b c" / "d";
  EXPECT_EQ(*util::make_dir_exist(nested), nested);
  EXPECT_TRUE(std::filesystem::is_directory(nested));

  auto plain_file = folder.path() / "file";
  testing::write_file(plain_file, "x");
  EXPECT_EQ(*util::make_dir_exist(plain_file), plain_file) << "an existing entry of any kind counts";
  // Success therefore does not prove that the path is a directory: the file stays a file.
  EXPECT_TRUE(std::filesystem::is_regular_file(plain_file));

  // A regular file cannot hold entries, so creation fails here whatever the user's permissions.
  auto under_file = plain_file / "sub";
  auto failed = util::make_dir_exist(under_file);
  ASSERT_FALSE(failed);
  EXPECT_FALSE(failed.error().message.empty());
}

}  // namespace
}  // namespace loftwise::install

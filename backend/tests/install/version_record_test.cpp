// The highest version installed with this installer: kept across installations, never
// lowered (a damaged record included), replaced as a whole and never written through a link.
#include <gtest/gtest.h>

#include <filesystem>

#include "install/version_record.hpp"
#include "support.hpp"

namespace loftwise::install {
namespace {

TEST(VersionRecord, KeepsTheHighestReleaseVersion) {
  struct Case {
    std::optional<std::string> before;  // the file's text; nothing: no file
    std::string installed;
    std::optional<std::string> after;  // the file's text afterwards
    bool recorded = true;              // false: the record could not be read, and stays
  };
  const Case cases[] = {
      {std::nullopt, "3.2.0", R"({"version":"3.2.0"})"},
      {R"({"version":"3.2.0"})", "3.10.0", R"({"version":"3.10.0"})"},
      {R"({"version":"3.10.0"})", "3.9.0", R"({"version":"3.10.0"})"},  // a rollback of an unsigned build does not lower it
      {R"({"version":"3.2.0"})", "3.2", R"({"version":"3.2.0"})"},      // equal: left as it is
      {R"({"version":"1.0.0"})", "1.0.0-beta.2", R"({"version":"1.0.0"})"},
      {R"({"version":"1.0.0-beta.2"})", "1.0.0", R"({"version":"1.0.0"})"},
      {R"({"version":"3.2.0"})", "nightly", R"({"version":"3.2.0"})"},  // no release version: nothing to order
      {std::nullopt, "nightly", std::nullopt},
      // A damaged record is not known to be lower than anything: it stays, and says why.
      {"not json", "2.0.0", "not json", false},
      {R"({"version":"garbage"})", "2.0.0", R"({"version":"garbage"})", false},
      {R"({"version":"1.10.0 "})", "1.9.0", R"({"version":"1.10.0 "})", false},
      {R"({"version":3})", "2.0.0", R"({"version":3})", false},
  };
  for (const auto& test : cases) {
    testing::TemporaryFolder folder;
    auto file = folder.path() / std::string(version_record_file_name);
    if (test.before) testing::write_file(file, *test.before);
    auto recorded = record_installed_version(file, test.installed);
    EXPECT_EQ(recorded.has_value(), test.recorded) << test.before.value_or("(none)") << " + " << test.installed;
    if (test.after) {
      EXPECT_EQ(testing::read_file(file), *test.after) << test.before.value_or("(none)") << " + " << test.installed;
    } else {
      EXPECT_FALSE(std::filesystem::exists(file));
    }
    // Nothing is left beside the record.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder.path()), std::filesystem::directory_iterator()),
              test.after ? 1 : 0);
  }
}

TEST(VersionRecord, OnlyAMissingRecordReadsAsNothingInstalled) {
  testing::TemporaryFolder folder;
  auto file = folder.path() / std::string(version_record_file_name);
  auto missing = read_recorded_version(file);
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  testing::write_file(file, R"({"version":"1.10.0"})");
  EXPECT_EQ(read_recorded_version(file).value(), std::optional<std::string>("1.10.0"));
  testing::write_file(file, R"({"version":"1.10.0 "})");
  auto damaged = read_recorded_version(file);
  ASSERT_FALSE(damaged.has_value());
  EXPECT_EQ(damaged.error().text(), "its version \"1.10.0 \" is not a release version");
}

// Another process of the same user plants links where the record and its temporary file
// would be: neither the files they point to nor the link's place in the record are taken.
TEST(VersionRecord, PlantedLinksAreNotFollowed) {
  testing::TemporaryFolder folder;
  auto file = folder.path() / std::string(version_record_file_name);
  auto victim = folder.path() / "victim";
  testing::write_file(victim, "precious");
  // The names a writer of old would have used, and the record itself pointing at a readable
  // record elsewhere.
  std::filesystem::create_symlink(victim, file.string() + ".tmp");
  auto elsewhere = folder.path() / "elsewhere.json";
  testing::write_file(elsewhere, R"({"version":"1.0.0"})");
  std::filesystem::create_symlink(elsewhere, file);

  ASSERT_TRUE(record_installed_version(file, "1.10.0").has_value());
  EXPECT_EQ(testing::read_file(victim), "precious");
  EXPECT_EQ(testing::read_file(elsewhere), R"({"version":"1.0.0"})");
  EXPECT_EQ(std::filesystem::symlink_status(file).type(), std::filesystem::file_type::regular);
  EXPECT_EQ(testing::read_file(file), R"({"version":"1.10.0"})");
}

TEST(VersionRecord, AFolderThatCannotTakeTheFileFails) {
  testing::TemporaryFolder folder;
  EXPECT_FALSE(record_installed_version(folder.path() / "missing" / "installed-version.json", "1.0.0").has_value());
}

}  // namespace
}  // namespace loftwise::install

// The highest version installed with this installer: kept across installations, never
// lowered, replaced as a whole.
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
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {std::nullopt, "3.2.0", "3.2.0"},
      {R"({"version":"3.2.0"})", "3.10.0", "3.10.0"},
      {R"({"version":"3.10.0"})", "3.9.0", "3.10.0"},          // a rollback of an unsigned build does not lower it
      {R"({"version":"3.2.0"})", "3.2", "3.2.0"},               // equal: left as it is
      {R"({"version":"1.0.0"})", "1.0.0-beta.2", "1.0.0"},
      {R"({"version":"1.0.0-beta.2"})", "1.0.0", "1.0.0"},
      {R"({"version":"3.2.0"})", "nightly", "3.2.0"},           // no release version: nothing to order
      {std::nullopt, "nightly", std::nullopt},
      {"not json", "2.0.0", "2.0.0"},                           // an unreadable record is replaced
      {R"({"version":"garbage"})", "2.0.0", "2.0.0"},
      {R"({"version":3})", "2.0.0", "2.0.0"},
  };
  for (const auto& test : cases) {
    testing::TemporaryFolder folder;
    auto file = folder.path() / std::string(version_record_file_name);
    if (test.before) testing::write_file(file, *test.before);
    ASSERT_TRUE(record_installed_version(file, test.installed).has_value()) << test.installed;
    EXPECT_EQ(read_recorded_version(file), test.after) << test.before.value_or("(none)") << " + " << test.installed;
    EXPECT_FALSE(std::filesystem::exists(folder.path() / (std::string(version_record_file_name) + ".tmp")));
  }
}

TEST(VersionRecord, AFolderThatCannotTakeTheFileFails) {
  testing::TemporaryFolder folder;
  EXPECT_FALSE(record_installed_version(folder.path() / "missing" / "installed-version.json", "1.0.0").has_value());
}

}  // namespace
}  // namespace loftwise::install

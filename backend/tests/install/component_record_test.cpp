// The component record file: exact bytes, installed locations, replacement.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "install/component_record.hpp"
#include "support.hpp"

namespace loftwise {
namespace {

using testing::read_file;

class ComponentRecord : public ::testing::Test {
 protected:
  std::string write(const std::vector<LocalComponent>& components) {
    auto written = write_components_json(record_, dir_, components);
    EXPECT_TRUE(written.has_value()) << written.error().text();
    return read_file(record_);
  }
  testing::TemporaryFolder folder_;
  std::filesystem::path dir_ = folder_.path() / "com.example.app";
  std::filesystem::path record_ = folder_.path() / "componments.json";
};

TEST_F(ComponentRecord, SingleComponentExactBytes) {
  std::filesystem::create_directories(dir_ / "plugins");
  const std::string d = dir_.string();
  struct Case {
    LocalComponent component;
    std::string expected;
  };
  const Case cases[] = {
      {{"plugins", "1.2.0", 30, "0cc175b9c0f1b6a831c399e269772661", "/cache/plugins.zip"},
       R"({"plugins":{"role":"plugins","version":"1.2.0","size":30,"md5":"0cc175b9c0f1b6a831c399e269772661","path":")" +
           d + R"(/plugins"}})"},
      // A missing component folder still names the folder joined with the role.
      {{"codecs", "", 18446744073709551615u, "", std::nullopt},
       R"({"codecs":{"role":"codecs","version":"","size":18446744073709551615,"md5":"","path":")" + d + R"(/codecs"}})"},
      // Quotes, backslashes and control characters escaped; "/" and non-ASCII as they are.
      {{"we\"ird\\role\n", "v/1\t\x01", 0, "caf\xC3\xA9", std::nullopt},
       R"({"we\"ird\\role\n":{"role":"we\"ird\\role\n","version":"v/1\t\u0001","size":0,"md5":"caf)"
       "\xC3\xA9"
       R"(","path":")" + d + R"(/we\"ird\\role\n"}})"},
  };
  for (const auto& test : cases) EXPECT_EQ(write({test.component}), test.expected);
}

TEST_F(ComponentRecord, EmptyListGivesAnEmptyObjectReplacingAnEarlierFile) {
  testing::write_file(record_, R"({"old":{"role":"old"}} and a tail)");
  EXPECT_EQ(write({}), "{}");
}

TEST_F(ComponentRecord, NodeModulesPointsAtThePackageUnlessAFolderOfThatNameExists) {
  struct Case {
    bool folder;
    bool package;
    std::string ending;
  };
  const Case cases[] = {{false, true, "/node_modules.asar"}, {true, false, "/node_modules"},
                        {true, true, "/node_modules"},       {false, false, "/node_modules.asar"}};
  for (const auto& test : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    if (test.folder) std::filesystem::create_directories(dir_ / "node_modules");
    if (test.package) testing::write_file(dir_ / "node_modules.asar", "asar");
    auto parsed = nlohmann::json::parse(write({{"node_modules", "3", 1, "m", "/cache/n.zip"}}));
    EXPECT_EQ(parsed["node_modules"]["path"], dir_.string() + test.ending) << test.folder << test.package;
  }
}

TEST_F(ComponentRecord, SeveralComponentsOneMemberPerRoleLaterWins) {
  std::filesystem::create_directories(dir_ / "plugins");
  testing::write_file(dir_ / "node_modules.asar", "asar");
  testing::write_file(record_, R"({"stale":{}})");
  auto parsed = nlohmann::json::parse(write({{"node_modules", "1", 10, "a", "/c/1"},
                                             {"plugins", "2", 20, "b", "/c/2"},
                                             {"plugins", "3", 30, "c", "/c/3"}}));
  auto expected = nlohmann::json::parse(R"({
    "node_modules": {"role":"node_modules","version":"1","size":10,"md5":"a","path":")" + dir_.string() + R"(/node_modules.asar"},
    "plugins": {"role":"plugins","version":"3","size":30,"md5":"c","path":")" + dir_.string() + R"(/plugins"}})");
  EXPECT_EQ(parsed, expected);
}

TEST_F(ComponentRecord, FailuresAreTheFileSystemsOrTheEncoders) {
  auto unwritable = write_components_json(folder_.path() / "missing" / "componments.json", dir_, std::vector<LocalComponent>{});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().text(), "No such file or directory");

  std::vector<LocalComponent> invalid{{"plugins", "\xFF", 1, "", std::nullopt}};
  auto unencodable = write_components_json(record_, dir_, invalid);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_NE(unencodable.error().text().find("UTF-8"), std::string::npos) << unencodable.error().text();
}

}  // namespace
}  // namespace loftwise

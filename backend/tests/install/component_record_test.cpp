// The component record file: exact bytes, installed locations, replacement.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "install/component_record.hpp"
#include "support.hpp"

namespace loftwise::install {
namespace {

using testing::read_file;

// Checks the JSON file that write_components_json leaves for a list of components: its exact
// bytes, the installed path it gives for each role, and what remains when writing fails. The tests
// go through write(), which requires success and returns the file as read back from disk, or call
// the function directly where a failure is expected. The paths depend on what exists in dir_ at
// the time of the call, so the folders and packages have to be in place before it.
class ComponentRecord : public ::testing::Test {
 protected:
  std::string write(const std::vector<download::LocalComponent>& components) {
    auto written = write_components_json(record_, dir_, components);
    // EXPECT and not ASSERT, since a fatal assertion can only stand in a function returning void.
    // After a failure the read below still runs.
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
    download::LocalComponent component;
    std::string expected;
  };
  // The recorded path is where the component is installed, not the archive it came from:
  // /cache/plugins.zip does not show up in the output. The second size is the largest 64-bit
  // unsigned value, which must come out digit for digit and not rounded through a double.
  const Case cases[] = {
      {{"plugins", "1.2.0", 30, "0cc175b9c0f1b6a831c399e269772661", "/cache/plugins.zip"},
       R"({"plugins":{"role":"plugins","version":"1.2.0","size":30,"md5":"0cc175b9c0f1b6a831c399e269772661","path":")" + d +
           R"(/plugins"}})"},
      // A missing component folder still names the folder joined with the role.
      {{"codecs", "", 18446744073709551615u, "", std::nullopt},
       R"({"codecs":{"role":"codecs","version":"","size":18446744073709551615,"md5":"","path":")" + d + R"(/codecs"}})"},
      // Quotes, backslashes and control characters escaped; "/" and non-ASCII as they are.
      {{"we\"ird\\role\n", "v/1\t\x01", 0, "caf\xC3\xA9", std::nullopt},
       R"({"we\"ird\\role\n":{"role":"we\"ird\\role\n","version":"v/1\t\u0001","size":0,"md5":"caf)"
       "\xC3\xA9"
       R"(","path":")" +
           d + R"(/we\"ird\\role\n"}})"},
  };
  for (const auto& test : cases) EXPECT_EQ(write({test.component}), test.expected);
}

TEST_F(ComponentRecord, EmptyListGivesAnEmptyObjectReplacingAnEarlierFile) {
  // Longer than the new content and with text after the JSON, so writing over its start without
  // cutting the rest would show.
  testing::write_file(record_, R"({"old":{"role":"old"}} and a tail)");
  EXPECT_EQ(write({}), "{}");
}

TEST_F(ComponentRecord, NodeModulesPointsAtThePackageUnlessAFolderOfThatNameExists) {
  struct Case {
    bool folder;
    bool package;
    std::string ending;
  };
  // The folder decides: if it exists the path ends in /node_modules, package or not. In the other
  // two cases it is the .asar name, even when no such file is there.
  const Case cases[] = {{false, true, "/node_modules.asar"},
                        {true, false, "/node_modules"},
                        {true, true, "/node_modules"},
                        {false, false, "/node_modules.asar"}};
  for (const auto& test : cases) {
    // Emptied for each case, as a folder left from the one before would change the answer.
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
  // The second plugins entry replaces the first, so version 3 and size 30 remain. Comparing parsed
  // values leaves the order of the members open, and the missing "stale" shows that the earlier
  // file is not merged in.
  auto parsed = nlohmann::json::parse(
      write({{"node_modules", "1", 10, "a", "/c/1"}, {"plugins", "2", 20, "b", "/c/2"}, {"plugins", "3", 30, "c", "/c/3"}}));
  auto expected = nlohmann::json::parse(R"({
    "node_modules": {"role":"node_modules","version":"1","size":10,"md5":"a","path":")" +
                                        dir_.string() + R"(/node_modules.asar"},
    "plugins": {"role":"plugins","version":"3","size":30,"md5":"c","path":")" +
                                        dir_.string() + R"(/plugins"}})");
  EXPECT_EQ(parsed, expected);
}

TEST_F(ComponentRecord, FailuresAreTheFileSystemsOrTheEncoders) {
  // The parent folder does not exist, and the writer reports that instead of creating it.
  auto unwritable =
      write_components_json(folder_.path() / "missing" / "componments.json", dir_, std::vector<download::LocalComponent>{});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().text(), "No such file or directory");

  // The byte 0xFF occurs nowhere in valid UTF-8, so the version cannot be encoded as JSON. The
  // failure has to come back as an error result; just "UTF-8" is looked for, as the rest of the
  // wording is the encoder's.
  std::vector<download::LocalComponent> invalid{{"plugins", "\xFF", 1, "", std::nullopt}};
  auto unencodable = write_components_json(record_, dir_, invalid);
  ASSERT_FALSE(unencodable.has_value());
  EXPECT_NE(unencodable.error().text().find("UTF-8"), std::string::npos) << unencodable.error().text();
}

// The installed product reads the record at every start: a disk that fills up while it is
// written must leave the previous record whole, never a cut one.
TEST_F(ComponentRecord, RecordThatDoesNotFitLeavesThePreviousOneWhole) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
  testing::ScopedTmpfs small(folder_.path() / "small", 64 * 1024);
  if (!small.mounted()) GTEST_SKIP() << small.problem();
  auto record = folder_.path() / "small" / "componments.json";
  ASSERT_TRUE(write_components_json(record, dir_, std::vector<download::LocalComponent>{{"plugins", "1", 1, "m", std::nullopt}}));
  const std::string previous = read_file(record);

  // Every block but the record's own is taken.
  int filler = ::open((folder_.path() / "small" / "filler").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'x');
  // Writes 4096 bytes at a time until the system refuses, which is what leaves no room for a
  // second file.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ::close(filler);

  std::vector<download::LocalComponent> many;
  // The digests alone take 200 * 88 = 17,600 bytes, more than four blocks of 4096, so the new
  // record cannot fit in what the old one occupies.
  for (int index = 0; index < 200; ++index)
    many.push_back({"role" + std::to_string(index), "1.0", 1, std::string(88, 'd'), std::nullopt});
  auto written = write_components_json(record, dir_, many);
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().text(), "No space left on device");
  EXPECT_EQ(read_file(record), previous);
  // Nothing of the attempt is left beside the record.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_.path() / "small"), std::filesystem::directory_iterator()),
            2);
}

// Another process of the same user plants links at the record and at the temporary name a
// writer of old used beside it: the files they point to stay as they were, and the record
// becomes a file of its own.
TEST_F(ComponentRecord, PlantedLinksAreNotFollowed) {
  const auto victim = folder_.path() / "victim";
  const auto other_victim = folder_.path() / "other-victim";
  testing::write_file(victim, "precious");
  testing::write_file(other_victim, "also precious");
  std::filesystem::create_symlink(victim, record_.string() + ".tmp");
  // create_symlink takes the target first and the link second: the record's own name now leads to
  // other-victim.
  std::filesystem::create_symlink(other_victim, record_);

  write({{"plugins", "1.2.0", 30, "0cc175b9c0f1b6a831c399e269772661", std::nullopt}});
  EXPECT_EQ(read_file(victim), "precious");
  EXPECT_EQ(read_file(other_victim), "also precious");
  // symlink_status looks at the link itself where status would follow it, so `regular` proves that
  // the link was replaced and not written through.
  EXPECT_EQ(std::filesystem::symlink_status(record_).type(), std::filesystem::file_type::regular);
  EXPECT_NE(read_file(record_).find(R"("version":"1.2.0")"), std::string::npos);
}

}  // namespace
}  // namespace loftwise::install

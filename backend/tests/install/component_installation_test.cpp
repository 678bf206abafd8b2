// Installing extra components with the real 7z: stage reports, old folders, archives, renames.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "install/component_installation.hpp"
#include "fakes/archives.hpp"
#include "fakes/recording_observer.hpp"
#include "support.hpp"
#include "install/extraction.hpp"
#include "util/logging.hpp"

namespace loftwise::install {
namespace {

using testing::read_file;

// Runs install_components on small archives packed on the spot and checks what it reports, logs,
// leaves on disk and returns. Each test builds its entries with component(), which writes a real
// archive into cache_, and has them unpacked into dir_ while observer_ collects the stage reports
// that states() parses back from JSON. The archiver is chosen through a setting outside the
// fixture, so SetUp picks it and TearDown resets it, or a later test would inherit it. The failure
// test swaps dir_'s content, the archiver and the observer for each of its cases.
class ComponentInstallation : public ::testing::Test {
 protected:
  void SetUp() override {
    util::use_archiver(testing::archiver_for_tests());
    std::filesystem::create_directories(cache_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { util::use_archiver(std::nullopt); }

  // `size` is just the figure stated to the installer, not the archive's length, so a test can
  // choose round numbers for the progress shares. It also ends the version: size 10 gives
  // "1.0.10". The file is named after role and extension, so two components sharing both would
  // share one archive.
  download::LocalComponent component(const std::string& role, std::uint64_t size, const std::map<std::string, std::string>& files,
                                     const std::string& extension = ".zip") {
    auto archive = cache_ / (role + extension);
    testing::make_archive(archive, files);
    return {role, "1.0." + std::to_string(size), size, "digest", archive.string()};
  }

  // The reports as the page's "install_state_changed" payloads, parsed.
  std::vector<nlohmann::json> states() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& payload : observer_.state_payloads()) parsed.push_back(nlohmann::json::parse(payload));
    return parsed;
  }

  // Has to stay above the two paths: members are initialised in declaration order, and both are
  // built from folder_.path().
  testing::TemporaryFolder folder_;
  std::filesystem::path cache_ = folder_.path() / "installer-cache";
  std::filesystem::path dir_ = folder_.path() / "com example app";
  testing::RecordingObserver observer_;
};

TEST_F(ComponentInstallation, UnpacksEachInOrderReportingTheShareUnpackedBeforeIt) {
  // Just plugins gets an earlier folder, holding a file its new archive lacks. Unpacking over it
  // would leave old.txt behind, so its absence later shows that the folder was replaced and not
  // merged.
  std::filesystem::create_directories(dir_ / "plugins" / "stale");
  testing::write_file(dir_ / "plugins" / "stale" / "old.txt", "old");
  std::vector<download::LocalComponent> components{component("plugins", 10, {{"plugins/new.txt", "new plugins"}}),
                                                   component("codecs", 30, {{"codecs/a.so", "codec"}}, ".7z"),
                                                   component("fonts", 60, {{"fonts/f.ttf", "font"}})};

  logging::set_debug(true);
  logging::Capture capture;
  auto result = install_components(components, dir_, observer_);
  // Switched off before the ASSERT, which returns from the test body when it fails and would
  // otherwise leave debug logging on for the tests that follow.
  logging::set_debug(false);
  ASSERT_TRUE(result.has_value()) << result.error().text();

  // Unpacking fills the bar up to 90, and a report counts what was unpacked before it: 90 * (sizes
  // before) / total. With 10, 30 and 60 that is 0, then 90 * 10 / 100 = 9, then 90 * 40 / 100 =
  // 36.
  const nlohmann::json expected[] = {
      {{"state", "Installing"}, {"role", "plugins"}, {"progress", 0.0}, {"total_bytes", 100}},
      {{"state", "Installing"}, {"role", "codecs"}, {"progress", 9.0}, {"total_bytes", 100}},
      {{"state", "Installing"}, {"role", "fonts"}, {"progress", 36.0}, {"total_bytes", 100}},
  };
  EXPECT_EQ(states(), std::vector<nlohmann::json>(std::begin(expected), std::end(expected)));

  EXPECT_EQ(read_file(dir_ / "plugins" / "new.txt"), "new plugins");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "plugins" / "stale")) << "the old folder is removed first";
  EXPECT_EQ(read_file(dir_ / "codecs" / "a.so"), "codec");
  EXPECT_EQ(read_file(dir_ / "fonts" / "f.ttf"), "font");
  // `path` is optional, but component() fills it in, so the dereference holds. An archive that was
  // unpacked is deleted from the cache.
  for (const auto& installed : components) EXPECT_FALSE(std::filesystem::exists(*installed.path)) << installed.role;

  // One line for three components: codecs and fonts had no folder yet, so nothing was removed for
  // them.
  EXPECT_EQ(capture.count("removing old component dir: "), 1u);
  EXPECT_TRUE(capture.contains("removing old component dir: plugins"));
  EXPECT_TRUE(capture.contains("Extracting file: " + *components[1].path + " to \"" + dir_.string() + "\""));
  EXPECT_EQ(capture.count("Extracted file"), 3u);
  EXPECT_EQ(capture.count("Removed zip file"), 3u);
}

// With a total of 0 the share would be 0 / 0, which is no number. The report is still sent, with
// null for the progress and a plain 0 for the total.
TEST_F(ComponentInstallation, SizesAllZeroSendProgressAsNull) {
  std::vector<download::LocalComponent> components{component("plugins", 0, {{"plugins/p", "p"}}),
                                                   component("codecs", 0, {{"codecs/c", "c"}})};
  ASSERT_TRUE(install_components(components, dir_, observer_).has_value());
  auto sent = states();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& state : sent) {
    EXPECT_TRUE(state["progress"].is_null());
    EXPECT_EQ(state["total_bytes"], 0);
  }
}

TEST_F(ComponentInstallation, EmptyListDoesNothing) {
  ASSERT_TRUE(install_components({}, dir_, observer_).has_value());
  EXPECT_EQ(observer_.count(), 0u);
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

// The archive brings the package under the name node_modules.asar_tmp, and a step after unpacking
// renames it to node_modules.asar. The rename has to succeed with an older package already at that
// name.
TEST_F(ComponentInstallation, NodeModulesPackageIsRenamedReplacingTheOlderOne) {
  testing::write_file(dir_ / "node_modules.asar", "older package");
  std::vector<download::LocalComponent> components{component("node_modules", 5, {{"node_modules.asar_tmp", "fresh package"}})};
  logging::set_debug(true);
  logging::Capture capture;
  ASSERT_TRUE(install_components(components, dir_, observer_).has_value());
  logging::set_debug(false);
  EXPECT_EQ(read_file(dir_ / "node_modules.asar"), "fresh package");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "node_modules.asar_tmp"));
  EXPECT_TRUE(capture.contains("rename node_modules.asar_tmp to node_modules.asar"));
}

// The role alone does not trigger the rename; without a node_modules.asar_tmp in the archive the
// unpacked folder is the result, and no empty package appears.
TEST_F(ComponentInstallation, NodeModulesWithoutPackageIsLeftAsUnpacked) {
  std::vector<download::LocalComponent> components{component("node_modules", 5, {{"node_modules/index.js", "js"}})};
  logging::set_debug(true);
  logging::Capture capture;
  ASSERT_TRUE(install_components(components, dir_, observer_).has_value());
  logging::set_debug(false);
  EXPECT_EQ(read_file(dir_ / "node_modules" / "index.js"), "js");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "node_modules.asar"));
  EXPECT_FALSE(capture.contains("rename node_modules.asar_tmp"));
}

TEST_F(ComponentInstallation, FailureStopsAtTheFailingComponentAndKeepsItsArchive) {
  struct Case {
    std::string name;
    // Two values are special: "" cuts the real archive down to its first 600 bytes, and "keep"
    // leaves it whole because that case swaps the archiver instead.
    std::string content;  // replaces the second archive
    std::string error;
  };
  const Case cases[] = {
      {"gzip", std::string("\x1f\x8b\x08\x00", 4) + "rest", "Unknown file format."},
      {"damaged", "", "exec 7z error, error code Some(2)"},
      {"archiver killed by a signal", "keep", "exec 7z error, error code None"},
  };
  for (const auto& test : cases) {
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "codecs");
    testing::write_file(dir_ / "codecs" / "installed.so", "the codecs the user has now");
    util::use_archiver(test.content == "keep" ? testing::archiver_killed_by_signal(folder_.path(), "codecs")
                                              : testing::archiver_for_tests());
    testing::RecordingObserver observer;
    std::string noise(50000, '\0');
    std::uint32_t state = 7;
    // A generator with a fixed seed, so every run packs the same bytes. The state wraps at 32 bits
    // and its top byte is used: from 7 it goes to 1025555898, giving 61. Such content hardly
    // compresses, which keeps the .7z far longer than 600 bytes and makes the cut hit packed data.
    for (auto& byte : noise) byte = static_cast<char>((state = state * 1664525u + 1013904223u) >> 24);
    std::vector<download::LocalComponent> components{component("plugins", 10, {{"plugins/p", "p"}}),
                                                     component("codecs", 20, {{"codecs/c", noise}}, ".7z"),
                                                     component("fonts", 30, {{"fonts/f", "f"}})};
    if (test.content != "keep") {
      testing::write_file(*components[1].path,
                          test.content.empty() ? read_file(*components[1].path).substr(0, 600) : test.content);
    }

    logging::Capture capture;
    auto result = install_components(components, dir_, observer);
    ASSERT_FALSE(result.has_value()) << test.name;
    EXPECT_EQ(result.error().text(), test.error);
    EXPECT_EQ(result.error().kind, ErrorKind::archive) << test.name;
    EXPECT_EQ(result.error().context, "unpack the component codecs") << test.name;
    EXPECT_TRUE(capture.contains("Failed to extract file: " + *components[1].path)) << test.name;
    // One stage for plugins and one for codecs, sent before its unpacking failed; fonts is never
    // announced.
    EXPECT_EQ(observer.stages().size(), 2u) << test.name;
    EXPECT_TRUE(std::filesystem::exists(dir_ / "plugins" / "p")) << "earlier components stay installed";
    EXPECT_TRUE(std::filesystem::exists(*components[1].path)) << "the failing archive stays in the cache";
    EXPECT_FALSE(std::filesystem::exists(dir_ / "fonts")) << "later components are left alone";
    // Unpacked beside it first, so the failure never touched the installed component.
    EXPECT_EQ(read_file(dir_ / "codecs" / "installed.so"), "the codecs the user has now") << test.name;
    EXPECT_FALSE(std::filesystem::exists(dir_ / "codecs" / "c")) << test.name;
    // Listing the whole folder catches a leftover under whatever name. It is sorted because
    // directory_iterator gives no fixed order.
    std::vector<std::string> entries;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) entries.push_back(entry.path().filename().string());
    std::ranges::sort(entries);
    EXPECT_EQ(entries, (std::vector<std::string>{"codecs", "plugins"})) << test.name << ": no staging folder is left";
  }
}

}  // namespace
}  // namespace loftwise::install

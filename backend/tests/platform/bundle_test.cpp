// The macOS app bundle: its layout (7z beside the executable) and its Info.plist, read back
// by Python's plistlib, a real property-list reader, so that escaping faults show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "platform/portable_bundle.hpp"
#include "support.hpp"
#include "util/process.hpp"

namespace loftwise::platform {
namespace {

// The property list as JSON, as plistlib reads it; nothing when it does not parse.
std::optional<nlohmann::json> read_back(const std::string& plist) {
  testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "Info.plist", plist);
  auto outcome =
      util::run_process("python3", {"-c", "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
                                    (folder.path() / "Info.plist").string()});
  if (!outcome || outcome->exit_code != 0) return std::nullopt;
  return nlohmann::json::parse(outcome->standard_output);
}

const BundleInfo built_in{"Sonvera Stream Recorder Installer", "com.sonvera.streamrec.converter.installer", "1.1.3",
                          "Sonvera Stream Recorder Installer"};

TEST(InfoPlist, CarriesWhatMacOsNeedsToStartTheInstaller) {
  auto plist = info_plist(built_in);
  ASSERT_TRUE(plist) << plist.error().text();
  auto read = read_back(*plist);
  ASSERT_TRUE(read) << *plist;
  EXPECT_EQ(*read, nlohmann::json({
                       {"CFBundleDevelopmentRegion", "en"},
                       {"CFBundleDisplayName", "Sonvera Stream Recorder Installer"},
                       {"CFBundleExecutable", "Sonvera Stream Recorder Installer"},
                       {"CFBundleIdentifier", "com.sonvera.streamrec.converter.installer"},
                       {"CFBundleInfoDictionaryVersion", "6.0"},
                       {"CFBundleName", "Sonvera Stream Recorder Installer"},
                       {"CFBundlePackageType", "APPL"},
                       {"CFBundleShortVersionString", "1.1.3"},
                       {"CFBundleVersion", "1.1.3"},
                       {"LSMinimumSystemVersion", "11.0"},
                       {"NSAppTransportSecurity", {{"NSAllowsLocalNetworking", true}}},
                       {"NSHighResolutionCapable", true},
                       {"NSPrincipalClass", "NSApplication"},
                       {"NSSupportsAutomaticGraphicsSwitching", true},
                   }));
}

TEST(InfoPlist, NamesWithMarkupCharactersReadBackUnchanged) {
  for (const char* name : {"A & B <Pro> \"Studio\" 'Live' Installer", "Sonvéra Stüdio ✓ Installer", "]]> </string> Installer"}) {
    BundleInfo info = built_in;
    info.name = name;
    info.executable = name;
    auto plist = info_plist(info);
    ASSERT_TRUE(plist);
    auto read = read_back(*plist);
    ASSERT_TRUE(read) << *plist;
    EXPECT_EQ((*read)["CFBundleName"], name);
    EXPECT_EQ((*read)["CFBundleExecutable"], name);
  }
}

TEST(InfoPlist, ValuesMacOsWouldRefuseFailTheBuild) {
  for (const char* identifier : {"", "com.example.my app", "com/example", "com.example.app\n", "com.exämple"}) {
    BundleInfo info = built_in;
    info.identifier = identifier;
    EXPECT_FALSE(info_plist(info)) << identifier;
  }
  for (const char* version : {"", "1.1.3.4", "1..3", "v1.1", "1.1.3-beta", "1.", ".1"}) {
    BundleInfo info = built_in;
    info.version = version;
    EXPECT_FALSE(info_plist(info)) << version;
  }
  for (const char* version : {"1", "1.1", "2.10.0"}) {
    BundleInfo info = built_in;
    info.version = version;
    EXPECT_TRUE(info_plist(info)) << version;
  }
}

TEST(BundleLayout, TheArchiverSitsBesideTheExecutable) {
  auto layout = bundle_layout("Sonvera Stream Recorder Installer");
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->bundle, "Sonvera Stream Recorder Installer.app");
  EXPECT_EQ(layout->executable, "Sonvera Stream Recorder Installer.app/Contents/MacOS/Sonvera Stream Recorder Installer");
  EXPECT_EQ(layout->archiver, "Sonvera Stream Recorder Installer.app/Contents/MacOS/7z");
  EXPECT_EQ(layout->archiver.parent_path(), layout->executable.parent_path());
  EXPECT_EQ(layout->info_plist, "Sonvera Stream Recorder Installer.app/Contents/Info.plist");
  EXPECT_EQ(layout->resources, "Sonvera Stream Recorder Installer.app/Contents/Resources");
  for (std::string name :
       {std::string(""), std::string("."), std::string(".."), std::string("A/B Installer"), std::string("A\0B", 3)}) {
    EXPECT_FALSE(bundle_layout(name)) << name;
  }
}

// A property list as plistlib writes it, XML or binary, with `dictionary` (a Python literal).
std::string written_by_plistlib(const std::string& dictionary, const std::string& format = "FMT_XML") {
  testing::TemporaryFolder folder;
  auto outcome = util::run_process("python3", {"-c", "import plistlib, sys; sys.stdout.buffer.write(plistlib.dumps(" +
                                                         dictionary + ", fmt=plistlib." + format + "))"});
  if (!outcome || outcome->exit_code != 0) throw std::runtime_error("plistlib failed");
  return outcome->standard_output;
}

// The installed application's version, which keyed builds refuse to go below.
TEST(ApplicationVersion, ReadsTheShortVersionOfTheTopDictionary) {
  struct Case {
    std::string name;
    std::string plist;
    std::optional<std::string> version;
  };
  auto ours = info_plist(built_in);
  ASSERT_TRUE(ours) << ours.error().text();
  const Case cases[] = {
      {"our own writer's", *ours, "1.1.3"},
      {"plistlib's", written_by_plistlib("{'CFBundleName': 'App', 'CFBundleShortVersionString': '3.2.0'}"), "3.2.0"},
      {"escaped text", written_by_plistlib("{'CFBundleShortVersionString': '3.2 <beta> & more'}"), "3.2 <beta> & more"},
      {"key only in a nested dictionary",
       written_by_plistlib("{'Nested': {'CFBundleShortVersionString': '9.9'}, 'CFBundleVersion': '3'}"), std::nullopt},
      {"nested one first, then the top one",
       written_by_plistlib("{'A': {'CFBundleShortVersionString': '9.9'}, 'CFBundleShortVersionString': '3.2.0'}"), "3.2.0"},
      {"value that is not text", written_by_plistlib("{'CFBundleShortVersionString': 3}"), std::nullopt},
      {"no such key", written_by_plistlib("{'CFBundleVersion': '3.2.0'}"), std::nullopt},
      {"the key as a value does not count", written_by_plistlib("{'X': 'CFBundleShortVersionString', 'Y': '1.0'}"), std::nullopt},
      {"binary property list", written_by_plistlib("{'CFBundleShortVersionString': '3.2.0'}", "FMT_BINARY"), std::nullopt},
      {"comment between key and value",
       "<plist><dict><key>CFBundleShortVersionString</key><!-- set by CI --><string>4.0</string></dict></plist>", "4.0"},
      {"character references", "<plist><dict><key>CFBundleShortVersionString</key><string>&#51;.&#x32;</string></dict></plist>",
       "3.2"},
      {"cut short", "<plist><dict><key>CFBundleShortVersionString</key><string>4.0", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& test : cases) EXPECT_EQ(short_version_from_info_plist(test.plist), test.version) << test.name;
}

TEST(ApplicationVersion, ComesFromTheBundlesInfoPlistOrNothing) {
  testing::TemporaryFolder folder;
  auto bundle = folder.path() / "App.app";
  EXPECT_EQ(application_version(bundle), std::nullopt);
  std::filesystem::create_directories(bundle / "Contents");
  EXPECT_EQ(application_version(bundle), std::nullopt);
  testing::write_file(bundle / "Contents" / "Info.plist", written_by_plistlib("{'CFBundleShortVersionString': '3.2.0'}"));
  EXPECT_EQ(application_version(bundle), "3.2.0");
}

}  // namespace
}  // namespace loftwise::platform

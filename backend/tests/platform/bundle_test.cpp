// The macOS app bundle: its layout (7z beside the executable) and its Info.plist, read back
// by Python's plistlib, a real property-list reader, so that escaping faults show.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/portable_bundle.hpp"
#include "support.hpp"
#include "util/process.hpp"

namespace loftwise::platform {
namespace {

// The property list as JSON, as plistlib reads it; nothing when it does not parse.
std::optional<nlohmann::json> read_back(const std::string& plist) {
  testing::TemporaryFolder folder;
  testing::write_file(folder.path() / "Info.plist", plist);
  auto outcome = util::run_process(
      "python3", {"-c", "import json, plistlib, sys; print(json.dumps(plistlib.load(open(sys.argv[1], 'rb'))))",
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
  for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("A/B Installer"),
                           std::string("A\0B", 3)}) {
    EXPECT_FALSE(bundle_layout(name)) << name;
  }
}

}  // namespace
}  // namespace loftwise::platform

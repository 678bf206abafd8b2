// What a product archive must look like inside for a Mac to accept its application, read by
// the real 7z from archives it packed: framework links kept as links, no Finder metadata.
// `feed` refuses the broken ones before anything is written.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "fakes/archives.hpp"
#include "release/archive_layout.hpp"
#include "release/release_feed.hpp"
#include "support.hpp"
#include "install/extraction.hpp"

namespace loftwise::release {
namespace {

using loftwise::testing::TemporaryFolder;

// A Mac bundle with one framework, its links as Xcode makes them.
void bundle_with_framework(const std::filesystem::path& staging) {
  // The files sit in Versions/A. Current points to A, and the framework's own Foo points through
  // Current, so reading it crosses two links: Foo, Versions/Current/Foo, Versions/A/Foo.
  const auto framework = staging / "Recorder.app" / "Contents" / "Frameworks" / "Foo.framework";
  loftwise::testing::write_tree(framework / "Versions" / "A", {{"Foo", "binary"}, {"Resources/Info.plist", "<plist/>"}});
  loftwise::testing::write_tree(staging / "Recorder.app" / "Contents", {{"Info.plist", "<plist/>"}});
  // Link targets are relative to the folder of the link, so they still hold after unpacking
  // elsewhere.
  std::filesystem::create_directory_symlink("A", framework / "Versions" / "Current");
  std::filesystem::create_symlink("Versions/Current/Foo", framework / "Foo");
}

// Must name the same folder that bundle_with_framework fills, as the damages below work on it.
std::filesystem::path framework_of(const std::filesystem::path& staging) {
  return staging / "Recorder.app" / "Contents" / "Frameworks" / "Foo.framework";
}

// One way to spoil a staged bundle and the exact message expected for it; no message means the
// bundle is acceptable. The layout test and the feed test share these rows.
struct Damage {
  std::string name;
  std::function<void(const std::filesystem::path& staging)> apply;
  std::optional<std::string> problem;
};

const std::vector<Damage>& damages() {
  static const std::vector<Damage> all = {
      {"links kept", [](const std::filesystem::path&) {}, std::nullopt},
      {"Current lost",
       [](const std::filesystem::path& staging) {
         // Both links go, as an archiver that drops links would leave it; the folder Versions/A
         // stays and shows that a link is missing.
         std::filesystem::remove(framework_of(staging) / "Versions" / "Current");
         std::filesystem::remove(framework_of(staging) / "Foo");
       },
       "Recorder.app/Contents/Frameworks/Foo.framework/Versions has no Current link: the archiver lost the framework's links"},
      {"Current followed",
       [](const std::filesystem::path& staging) {
         // The link is replaced by a full copy of A, as when an archiver stores what a link points
         // to. The outer Foo link stays, so Current is the folder at fault.
         const auto versions = framework_of(staging) / "Versions";
         std::filesystem::remove(versions / "Current");
         std::filesystem::copy(versions / "A", versions / "Current", std::filesystem::copy_options::recursive);
       },
       "Recorder.app/Contents/Frameworks/Foo.framework/Versions/Current is a folder, not a link: the archiver followed the "
       "framework's links"},
      {"AppleDouble file",
       [](const std::filesystem::path& staging) {
         loftwise::testing::write_file(staging / "Recorder.app" / "Contents" / "._Info.plist", "resource fork");
       },
       "the archive holds the AppleDouble file Recorder.app/Contents/._Info.plist, Finder's metadata: pack it without"},
      {"__MACOSX",
       [](const std::filesystem::path& staging) {
         loftwise::testing::write_tree(staging / "__MACOSX" / "Recorder.app", {{"._Contents", "resource fork"}});
       },
       "the archive holds __MACOSX/, Finder's metadata: pack it without"},
  };
  return all;
}

class ArchiveLayout : public ::testing::Test {
 protected:
  // The chosen archiver is a setting outside the fixture object, so TearDown has to take it back
  // for the tests that follow.
  void SetUp() override { util::use_archiver(loftwise::testing::archiver_for_tests()); }
  void TearDown() override { util::use_archiver(std::nullopt); }
  std::filesystem::path packed(const Damage& damage, const std::string& extension) {
    // Name and extension together give each combination a fresh staging folder, so damage from one
    // row does not reach another.
    const auto staging = folder_.path() / (damage.name + extension);
    bundle_with_framework(staging);
    damage.apply(staging);
    // Archives get a folder of their own because the staging folder already bears the same name,
    // such as "Current lost.zip".
    auto archive = folder_.path() / "archives" / (damage.name + extension);
    std::filesystem::create_directories(archive.parent_path());
    loftwise::testing::pack_folder(staging, archive);
    return archive;
  }
  TemporaryFolder folder_;
};

// Five rows in two formats make ten archives. The intact row matters as much as the damaged ones,
// for a check that complained about every framework would fail there.
TEST_F(ArchiveLayout, LinksKeptPassAndEachDamageIsNamed) {
  for (const auto& damage : damages()) {
    for (const std::string extension : {".zip", ".7z"}) {
      SCOPED_TRACE(damage.name + extension);
      auto entries = list_archive(packed(damage, extension));
      ASSERT_TRUE(entries) << entries.error().message;
      // Compares optionals, so an intact bundle must yield no value and not merely an empty
      // message.
      EXPECT_EQ(bundle_layout_problem(*entries), damage.problem);
    }
  }
}

// The name ends in .zip but the content is plain text; the listing must report an error, since an
// empty list would look like an archive without faults.
TEST_F(ArchiveLayout, AFileThatIsNoArchiveCannotBeListed) {
  loftwise::testing::write_file(folder_.path() / "not.zip", "not an archive");
  EXPECT_FALSE(list_archive(folder_.path() / "not.zip"));
}

// A framework is found by its folder's name, not by any folder called Versions.
TEST(BundleLayoutProblem, OnlyAFrameworksVersionsFolderNeedsCurrent) {
  // Entries written by hand stand for an archive here. This Versions folder lies in Resources and
  // not in a .framework folder, so the absent Current link is no fault.
  EXPECT_EQ(bundle_layout_problem({{"App.app/Contents/Resources/Versions", true, false},
                                   {"App.app/Contents/Resources/Versions/1.txt", false, false}}),
            std::nullopt);
}

TEST_F(ArchiveLayout, FeedRefusesABrokenProductArchiveAndWritesNothing) {
  for (const auto& damage : damages()) {
    // The intact row has nothing to be refused for.
    if (!damage.problem) continue;
    SCOPED_TRACE(damage.name);
    FeedRequest request;
    // The rows share one output folder; that works because no row may write a feed into it.
    request.out = folder_.path() / "out";
    request.version = "3.2.0";
    request.base_url = "https://cdn.example.org/releases/";
    request.products = {ProductInput{packed(damage, ".zip"), std::nullopt}};
    auto written = write_release(request, ReleaseClock{1'800'000'000, std::nullopt});
    ASSERT_FALSE(written);
    // The message starts with the archive's path, so that with several products the user knows
    // which one to pack again.
    EXPECT_EQ(written.error().message, request.products[0].file.string() + ": " + *damage.problem);
    EXPECT_FALSE(std::filesystem::exists(request.out / "latest-mac.yml"));
  }
}

}  // namespace
}  // namespace loftwise::release

// The release tool's feed writer: what it writes (order, architectures, digests, the optional
// keys, reproducible bytes), that the installer's reader reads it back, what it refuses
// (leaving the release folder as it was), and the renewal of an expiry.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <vector>

#include "download/digest.hpp"
#include "feed/feed.hpp"
#include "release/release_feed.hpp"
#include "sign/signing_commands.hpp"
#include "support.hpp"
#include "util/ed25519.hpp"

namespace loftwise::release {
namespace {

using loftwise::testing::read_file;
using loftwise::testing::TemporaryFolder;
using loftwise::testing::write_file;
using platform::Architecture;

// Every date a test expects is counted from this instant, and whole days keep the 08:00:00: 30
// days later is 2027-02-14, and 5 days followed by a 7-day expiry is 2027-01-27. Changing it means
// working those strings out again.
constexpr std::time_t fixed_now = 1'800'000'000;  // 2027-01-15T08:00:00Z

// Every file in a folder with its bytes, to show that a refusal changed nothing.
std::map<std::string, std::string> snapshot(const std::filesystem::path& folder) {
  // Keyed by file name, so two snapshots compare equal whatever order the directory is listed in,
  // and an extra, lost or altered file makes them differ.
  std::map<std::string, std::string> files;
  // directory_iterator throws on a missing path, so a folder that does not exist counts as an
  // empty one.
  if (!std::filesystem::exists(folder)) return files;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// The warnings but the one about archives 7z cannot look into: most archives here are
// stand-in bytes (archive_layout_test packs real ones).
std::vector<std::string> other_warnings(const WrittenRelease& written) {
  std::vector<std::string> others;
  for (const auto& warning : written.warnings) {
    // Matches the start of the message, so rewording that warning in the writer makes it count
    // among the others and upsets the exact counts in the tests below.
    if (!warning.starts_with("cannot look into ")) others.push_back(warning);
  }
  return others;
}

// Each test runs on a fresh fixture with a folder of its own. Archives, key and branding lie
// beside out(), not in it, so a snapshot of out() shows only what the release commands, or the
// test itself, put there.
class ReleaseFeed : public ::testing::Test {
 protected:
  // Size and fill decide the bytes, so archives given different ones have different digests and a
  // mix-up between them shows. A size of 0 makes the empty file that the refusals need, and a name
  // used again overwrites the earlier file.
  std::filesystem::path archive(const std::string& name, std::size_t size, char fill = 'a') {
    auto path = folder_.path() / "archives" / name;
    std::filesystem::create_directories(path.parent_path());
    write_file(path, std::string(size, fill));
    return path;
  }
  // The smallest request that is accepted: unsigned, without expiry, one product whose
  // architecture is left to its name. Tests change only what they are about. Calling it again
  // rewrites the same 4000 bytes, so the product's digest stays the same within a test.
  FeedRequest request() {
    FeedRequest request;
    request.out = out();
    request.version = "3.2.0";
    request.base_url = "https://cdn.example.org/releases/";
    request.products.push_back(ProductInput{archive("Recorder-3.2.0-mac.zip", 4000), std::nullopt});
    return request;
  }
  std::filesystem::path out() const { return folder_.path() / "out"; }
  // Makes the key on the first call and hands back the same file afterwards, so everything signed
  // within one test shares one key. A failure is recorded with EXPECT because ASSERT cannot be
  // used in a function that returns a value.
  std::filesystem::path key_file() {
    auto path = folder_.path() / "release.key";
    if (!std::filesystem::exists(path)) {
      auto key = util::Ed25519PrivateKey::generate();
      EXPECT_TRUE(key && key->write_new_file(path));
    }
    return path;
  }
  // Returns the folder, which is what a request's branding takes, and not the path of
  // app-info.json inside it.
  std::filesystem::path branding(const std::string& app_info) {
    auto path = folder_.path() / "brand";
    std::filesystem::create_directories(path);
    write_file(path / "app-info.json", app_info);
    return path;
  }
  // Reads the file anew on each call. A test that compares before and after has to keep a copy of
  // the first text.
  std::string feed() const { return read_file(out() / "latest-mac.yml"); }
  // The first value is the current time, from which expiries count. The second, when set, replaces
  // it as the release date. Tests move both freely, since the fixture is not shared between them.
  ReleaseClock clock{fixed_now, std::nullopt};
  TemporaryFolder folder_;
};

TEST_F(ReleaseFeed, WritesFilesAndComponentsInOrderAndReadsBackThroughTheInstallersReader) {
  FeedRequest wanted = request();
  // The first two products leave the architecture to the file name. The third has to state it,
  // because a name that tells nothing counts as x64 and would collide with the first. Sizes and
  // fills all differ, so a swapped entry cannot pass.
  wanted.products = {ProductInput{archive("Recorder 3.2.0 x86_64.zip", 3000, 'x'), std::nullopt},
                     ProductInput{archive("Recorder-3.2.0-aarch64.zip", 2000, 'y'), std::nullopt},
                     ProductInput{archive("Recorder-3.2.0-mac.zip", 1000, 'z'), Architecture::universal}};
  wanted.components = {ComponentInput{"plugins", "1.4.0", archive("plugins.7z", 700, 'p')},
                       ComponentInput{"codecs", "2.10", archive("codecs.7z", 500, 'c')}};
  auto written = write_release(wanted, clock);
  ASSERT_TRUE(written) << written.error().message;
  // The text handed back to the caller must be byte for byte what was put on disk.
  EXPECT_EQ(feed(), written->feed_text);
  EXPECT_EQ(other_warnings(*written).size(), 0u);
  EXPECT_EQ(written->warnings.size(), 3u) << "one per product archive that 7z cannot look into";

  auto config = parser::read_config(feed());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->version, "3.2.0");
  ASSERT_EQ(config->files.size(), 3u);
  const char* urls[] = {"https://cdn.example.org/releases/Recorder%203.2.0%20x86_64.zip",
                        "https://cdn.example.org/releases/Recorder-3.2.0-aarch64.zip",
                        "https://cdn.example.org/releases/Recorder-3.2.0-mac.zip"};
  // The reader must return the products in the order of the request. Size and digest are worked
  // out again from the archive itself, so the feed is not checked against its own claims.
  for (std::size_t index = 0; index < 3; ++index) {
    EXPECT_EQ(config->files[index].url, urls[index]);
    EXPECT_EQ(config->files[index].size, std::filesystem::file_size(wanted.products[index].file));
    EXPECT_EQ(config->files[index].sha512, *util::calc_sha512(wanted.products[index].file, true));
  }
  // The architectures in file order: from the names, then said outright.
  const std::size_t x64 = feed().find("arch: x64"), arm64 = feed().find("arch: arm64"),
                    universal = feed().find("arch: universal");
  // npos is the largest size_t, so checking only the last position is enough: if x64 < arm64 <
  // universal and universal was found, the other two were found as well.
  EXPECT_TRUE(x64 < arm64 && arm64 < universal && universal != std::string::npos) << feed();

  ASSERT_EQ(config->componments.size(), 2u);
  // In an unsigned feed a component's digest is an MD5. The signed release further down finds a
  // SHA-512 in the same field.
  EXPECT_EQ(config->componments[0], (parser::Component{"plugins", "1.4.0", "https://cdn.example.org/releases/plugins.7z",
                                                       *util::calc_md5(wanted.components[0].file, false), 700}));
  EXPECT_EQ(config->componments[1].role, "codecs");
  EXPECT_EQ(config->componments[1].version, "2.10");  // quoted, so not the number 2.1
  EXPECT_NE(feed().find("releaseDate: \"2027-01-15T08:00:00Z\"\n"), std::string::npos);
  // Keys nobody asked for are left out altogether and not written empty. Without a key file there
  // is no signature file either.
  EXPECT_EQ(feed().find("appId"), std::string::npos);
  EXPECT_EQ(feed().find("expires"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(out() / "latest-mac.yml.sig"));
  // Where each file goes: every archive under the base URL, the feed beside them.
  ASSERT_EQ(written->placement.size(), 6u);
  // The feed comes after the archives: 3 products and 2 components take indexes 0 to 4, which
  // leaves index 5.
  EXPECT_NE(written->placement[5].find("https://cdn.example.org/releases/latest-mac.yml"), std::string::npos);
}

// --mirror BASE_URL, repeatable: every file and component lists the same file name under
// each mirror, in the order given; the installer's reader reads them back.
TEST_F(ReleaseFeed, MirrorsListEveryFileUnderEachBaseInOrder) {
  FeedRequest wanted = request();
  wanted.products = {ProductInput{archive("Recorder 3.2.0 x86_64.zip", 3000, 'x'), std::nullopt}};
  wanted.components = {ComponentInput{"plugins", "1.4.0", archive("plugins.7z", 700, 'p')}};
  // One base ends in a slash and the other does not. Both must be joined to the file name with
  // exactly one slash.
  wanted.mirror_base_urls = {"https://mirror-b.example.net/rel/", "http://mirror-c.example.com"};
  auto written = write_release(wanted, clock);
  ASSERT_TRUE(written) << written.error().message;
  auto config = parser::read_config(feed());
  ASSERT_TRUE(config) << config.error().message;
  EXPECT_EQ(config->files.at(0).mirrors,
            (std::vector<std::string>{"https://mirror-b.example.net/rel/Recorder%203.2.0%20x86_64.zip",
                                      "http://mirror-c.example.com/Recorder%203.2.0%20x86_64.zip"}));
  EXPECT_EQ(config->componments.at(0).mirrors,
            (std::vector<std::string>{"https://mirror-b.example.net/rel/plugins.7z", "http://mirror-c.example.com/plugins.7z"}));
  // The base URL is https and so is the first mirror, so the one warning left belongs to the
  // second mirror.
  EXPECT_EQ(other_warnings(*written).size(), 1u) << "the plain http mirror";

  // Three lists that are refused: a scheme other than http or https, an address with a query, and
  // the same base twice, which a trailing slash does not make different.
  for (const std::vector<std::string>& refused :
       {std::vector<std::string>{"ftp://mirror.example/rel"}, std::vector<std::string>{"https://m.example/rel?x=1"},
        std::vector<std::string>{"https://m.example/a", "https://m.example/a/"}}) {
    // The folder already holds 3.2.0 from the write above, so this request would also fail as not
    // newer. Finding --mirror in the message shows that the mirrors were the reason given.
    FeedRequest wrong = wanted;
    wrong.mirror_base_urls = refused;
    auto answer = write_release(wrong, clock);
    ASSERT_FALSE(answer) << refused.front();
    EXPECT_NE(answer.error().message.find("--mirror"), std::string::npos) << answer.error().message;
  }
}

TEST(ReleaseArchitecture, SaidOutrightInTheProductArgument) {
  // Only a known architecture in front of the first "=" is split off, so "universal=a=b.zip" gives
  // universal and the file "a=b.zip". Otherwise the whole argument is the file, and the
  // architecture stays unset even when the name contains arm64, because reading names is left to a
  // later step.
  const struct {
    const char* argument;
    const char* file;
    std::optional<Architecture> architecture;
  } arguments[] = {
      {"arm64=dist/Recorder.zip", "dist/Recorder.zip", Architecture::arm64},
      {"universal=a=b.zip", "a=b.zip", Architecture::universal},
      {"dist/Recorder-arm64.zip", "dist/Recorder-arm64.zip", std::nullopt},
      {"mips=Recorder.zip", "mips=Recorder.zip", std::nullopt},  // no such architecture: a file name with "="
  };
  for (const auto& argument : arguments) {
    ProductInput product = read_product_argument(argument.argument);
    EXPECT_EQ(product.file, argument.file) << argument.argument;
    EXPECT_EQ(product.architecture, argument.architecture) << argument.argument;
  }
}

TEST_F(ReleaseFeed, OptionalKeysAndASignedReleaseRestingOnSha512) {
  FeedRequest wanted = request();
  wanted.components = {ComponentInput{"plugins", "1.4.0", archive("plugins.7z", 700)}};
  wanted.key_file = key_file();
  // The request sets no app_id, so the appId expected in the feed can only come from here. The
  // business, app and brand values become the folders of the path looked for at the end of the
  // test.
  wanted.branding = branding(R"({"appId": "com.example.recorder", "business": "music", "app": "recorder", "brand": "example",
                               "mac": {"feedURL": "https://feeds.example.org/recorder/latest-mac.yml"}})");
  wanted.minimum_system_version = "12.0";
  wanted.expires_in_days = 30;
  // Set to another day than the clock's so that the two dates cannot be confused: 1'700'000'000 is
  // 2023-11-14T22:13:20Z, while 30 days from the clock's time is 2027-02-14T08:00:00Z.
  clock.source_date_epoch = 1'700'000'000;
  auto written = write_release(wanted, clock);
  ASSERT_TRUE(written) << written.error().message;
  // One copy serves both the text checks and the signature check, so the signature is verified
  // over exactly the bytes examined here.
  const std::string text = feed();
  EXPECT_NE(text.find("appId: \"com.example.recorder\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("minimumSystemVersion: \"12.0\"\n"), std::string::npos);
  // The release date is the build's, the expiry counts from the real now.
  EXPECT_NE(text.find("releaseDate: \"2023-11-14T22:13:20Z\"\n"), std::string::npos);
  EXPECT_NE(text.find("expires: \"2027-02-14T08:00:00Z\"\n"), std::string::npos);
  auto config = parser::read_config(text);
  ASSERT_TRUE(config);
  // Despite its name, this field holds the SHA-512 once the release is signed, so that a signed
  // feed does not rest on MD5. Code that reads the field has to cope with either digest.
  EXPECT_EQ(config->componments[0].md5, *util::calc_sha512(wanted.components[0].file, true));

  auto key = util::Ed25519PrivateKey::read_file(key_file());
  auto signature = util::read_signature(read_file(out() / "latest-mac.yml.sig"));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(util::verify_ed25519(text, *signature, key->public_key()));
  // It is enough that one placement line names the path, so the test does not depend on where that
  // line stands or on the words around it.
  bool names_copy = false;
  for (const std::string& line : written->placement) {
    names_copy |= line.find("/config/mac/music/recorder/example/latest-mac.yml.sig") != std::string::npos;
  }
  EXPECT_TRUE(names_copy);
}

TEST_F(ReleaseFeed, SameInputsGiveTheSameBytesUnderSourceDateEpoch) {
  clock.source_date_epoch = 1'700'000'000;
  FeedRequest wanted = request();
  // The signature can repeat only because Ed25519 signing is deterministic and key_file() returns
  // the same key for both writes.
  wanted.key_file = key_file();
  wanted.app_id = "com.example.recorder";
  ASSERT_TRUE(write_release(wanted, clock));
  const std::string first = feed(), first_signature = read_file(out() / "latest-mac.yml.sig");
  // Without this the second write would be refused, since 3.2.0 is not newer than the 3.2.0
  // already in the folder.
  std::filesystem::remove_all(out());
  clock.now += 3600;  // another hour: only an expiry would see it
  ASSERT_TRUE(write_release(wanted, clock));
  EXPECT_EQ(feed(), first);
  EXPECT_EQ(read_file(out() / "latest-mac.yml.sig"), first_signature);
}

TEST_F(ReleaseFeed, RefusalsSayWhyAndLeaveTheFolderAsItWas) {
  const struct {
    // Each row changes one valid request so that it fails for a single reason. The change is a
    // function run inside the loop, so the archives, keys and branding it needs are created only
    // when its turn comes.
    const char* name;
    std::function<void(FeedRequest&)> change;
    const char* says;
  } cases[] = {
      {"missing file", [&](FeedRequest& r) { r.products[0].file = folder_.path() / "gone.zip"; }, "No such file"},
      {"empty product", [&](FeedRequest& r) { r.products[0].file = archive("empty.zip", 0); }, "is empty"},
      {"empty component",
       [&](FeedRequest& r) {
         r.components = {ComponentInput{"plugins", "1", archive("empty.7z", 0)}};
       },
       "is empty"},
      {"a folder", [&](FeedRequest& r) { r.products[0].file = folder_.path(); }, "is not a file"},
      {"role installer",
       [&](FeedRequest& r) {
         r.components = {ComponentInput{"installer", "1", archive("p.7z", 9)}};
       },
       "'installer'"},
      {"role with a slash",
       [&](FeedRequest& r) {
         r.components = {ComponentInput{"../plugins", "1", archive("p.7z", 9)}};
       },
       "refused by the installer"},
      {"repeated role",
       [&](FeedRequest& r) {
         r.components = {ComponentInput{"plugins", "1", archive("p.7z", 9)}, ComponentInput{"plugins", "2", archive("q.7z", 9)}};
       },
       "given twice"},
      {"two products for arm64",
       [&](FeedRequest& r) {
         // One architecture comes from the name and the other is stated, so the clash can be seen
         // only after both have been settled.
         r.products = {ProductInput{archive("a-arm64.zip", 9), std::nullopt},
                       ProductInput{archive("b.zip", 9), Architecture::arm64}};
       },
       "two products for arm64"},
      {"two products named alike",
       [&](FeedRequest& r) {
         // Neither Other.zip nor the request's own Recorder-3.2.0-mac.zip names an architecture.
         // Both therefore count as x64 and clash.
         r.products.push_back(ProductInput{archive("Other.zip", 9), std::nullopt});
       },
       "two products for x64"},
      {"ftp base URL", [](FeedRequest& r) { r.base_url = "ftp://cdn.example.org/releases"; }, "not an http or https address"},
      {"relative base URL", [](FeedRequest& r) { r.base_url = "releases/3.2"; }, "not an absolute URL"},
      {"version that is none", [](FeedRequest& r) { r.version = "v3.2"; }, "not a release version"},
      {"older version", [](FeedRequest& r) { r.version = "2.9.3"; }, "not newer than 2.10.0"},
      {"same version", [](FeedRequest& r) { r.version = "2.10"; }, "not newer than 2.10.0"},
      {"pre-release of the same", [](FeedRequest& r) { r.version = "2.10.0-rc.1"; }, "not newer than 2.10.0"},
      {"key without appId", [&](FeedRequest& r) { r.key_file = key_file(); }, "names its product"},
      {"unreadable key",
       [&](FeedRequest& r) {
         // Needed so that the case gets as far as the key: a key without an appId is refused with
         // another message, as the row above shows.
         r.app_id = "com.example.recorder";
         r.key_file = archive("not-a-key.pem", 20);
       },
       "cannot use the key"},
      {"appId against the branding",
       [&](FeedRequest& r) {
         r.app_id = "com.example.other";
         r.branding = branding(R"({"appId": "com.example.recorder"})");
       },
       "differs from the branding's appId"},
      {"branding without appId", [&](FeedRequest& r) { r.branding = branding(R"({"name": "Recorder"})"); }, "names no appId"},
      {"no expiry days", [](FeedRequest& r) { r.expires_in_days = 0; }, "--expires-in"},
      {"minimum system that is none", [](FeedRequest& r) { r.minimum_system_version = "Monterey"; }, "not a version"},
  };
  // A release already published, with its signature, that every refusal must leave alone.
  std::filesystem::create_directories(out());
  // The three version rows are measured against this 2.10.0: 2.9.3 is lower because 9 < 10, 2.10
  // is equal because the missing part counts as 0, and 2.10.0-rc.1 comes before its release. The
  // 3.2.0 of the other rows is newer, so they do not fail over the version.
  write_file(out() / "latest-mac.yml", "version: 2.10.0\nfiles: []\ncomponments: []\n");
  write_file(out() / "latest-mac.yml.sig", "signature of 2.10.0\n");
  // Taken once before the loop, so harm done by any case, including a temporary file left behind,
  // shows at that case.
  const auto before = snapshot(out());
  for (const auto& refusal : cases) {
    FeedRequest wanted = request();
    refusal.change(wanted);
    auto written = write_release(wanted, clock);
    // ASSERT and not EXPECT, since the next line reads the error, which exists only after a
    // refusal.
    ASSERT_FALSE(written) << refusal.name;
    EXPECT_NE(written.error().message.find(refusal.says), std::string::npos) << refusal.name << ": " << written.error().message;
    EXPECT_EQ(snapshot(out()), before) << refusal.name;
  }
}

TEST_F(ReleaseFeed, VersionsFollowTheReleaseOrder) {
  // The numbers are compared part by part, so 2.10.0 follows 2.9.3 although it sorts first as
  // text. A pre-release comes before its release, alpha before beta, and 3.2 equals 3.2.0, which
  // makes it no step forward.
  const struct {
    const char* published;
    const char* next;
    bool accepted;
  } cases[] = {
      {"2.9.3", "2.10.0", true},
      {"2.9.3-beta.2", "2.9.3", true},
      {"2.9.3-beta.1", "2.9.3-beta.2", true},
      {"2.9.3-alpha", "2.9.3-beta.1", true},
      {"2.10.0", "2.9.3", false},
      {"3.2", "3.2.0", false},
      {"2.9.3", "2.9.3-beta.2", false},
  };
  for (const auto& order : cases) {
    // Each row starts from its own published version. Otherwise the release written by the row
    // before would be the one compared.
    std::filesystem::remove_all(out());
    std::filesystem::create_directories(out());
    write_file(out() / "latest-mac.yml", std::string("version: ") + order.published + "\nfiles: []\ncomponments: []\n");
    FeedRequest wanted = request();
    wanted.version = order.next;
    EXPECT_EQ(write_release(wanted, clock).has_value(), order.accepted) << order.published << " then " << order.next;
    // This second write works on what the first left behind. After an accepted row the folder
    // already holds the same version, and after a refused one it still holds the published
    // version, so either way allow_older is what lets it through.
    wanted.allow_older = true;
    EXPECT_TRUE(write_release(wanted, clock)) << order.published << " then " << order.next << " with --allow-older";
  }
}

TEST_F(ReleaseFeed, PlainHttpIsWarnedAboutAndAStaleSignatureGoes) {
  FeedRequest signed_release = request();
  signed_release.key_file = key_file();
  signed_release.app_id = "com.example.recorder";
  ASSERT_TRUE(write_release(signed_release, clock));
  ASSERT_TRUE(std::filesystem::exists(out() / "latest-mac.yml.sig"));

  FeedRequest plain = request();
  // Must be above the 3.2.0 just written, or the request would be refused before the old signature
  // came into play.
  plain.version = "3.3.0";
  plain.base_url = "http://cdn.example.org/releases";
  auto written = write_release(plain, clock);
  ASSERT_TRUE(written) << written.error().message;
  // This release is unsigned, so the warning about a feed that never expires does not join the one
  // about http.
  ASSERT_EQ(other_warnings(*written).size(), 1u);
  EXPECT_NE(other_warnings(*written)[0].find("plain http"), std::string::npos);
  // The old signature would refuse the new feed in a keyed installer; no signature says what is true.
  EXPECT_FALSE(std::filesystem::exists(out() / "latest-mac.yml.sig"));
  EXPECT_EQ(snapshot(out()).size(), 1u);  // no temporary file left behind
}

TEST_F(ReleaseFeed, RenewMovesOnlyTheExpiryAndSignsAgain) {
  FeedRequest wanted = request();
  wanted.key_file = key_file();
  wanted.app_id = "com.example.recorder";
  wanted.expires_in_days = 7;
  ASSERT_TRUE(write_release(wanted, clock));
  const std::string before = feed();

  // The clock moves to 2027-01-20, two days before the first expiry of 01-22. Renewing for 7 days
  // gives 01-27, counted from now; counted from the old expiry it would be 01-29.
  clock.now += 5 * 86400;
  auto renewed = renew_release(out(), 7, key_file(), clock);
  ASSERT_TRUE(renewed) << renewed.error().message;
  const std::string after = feed();
  EXPECT_NE(after.find("expires: \"2027-01-27T08:00:00Z\"\n"), std::string::npos) << after;
  // The release date and everything else in front of the expiry must be the same bytes as before,
  // even though the clock has moved.
  EXPECT_EQ(after.substr(0, after.find("expires:")), before.substr(0, before.find("expires:")));
  auto key = util::Ed25519PrivateKey::read_file(key_file());
  auto signature = util::read_signature(read_file(out() / "latest-mac.yml.sig"));
  ASSERT_TRUE(key && signature);
  EXPECT_TRUE(util::verify_ed25519(after, *signature, key->public_key()));

  // A feed written without expiry gets one; a missing feed or key is refused untouched.
  FeedRequest without = request();
  // The folder holds 3.2.0 by now, so this release needs a higher version to be accepted.
  without.version = "3.3.0";
  without.key_file = key_file();
  without.app_id = "com.example.recorder";
  ASSERT_TRUE(write_release(without, clock));
  ASSERT_TRUE(renew_release(out(), 1, key_file(), clock));
  // The clock still stands at 2027-01-20, so one day leads to 01-21. ends_with also shows that the
  // new key is added as the last line.
  EXPECT_TRUE(feed().ends_with("expires: \"2027-01-21T08:00:00Z\"\n")) << feed();
  // Taken after the successful renewal, so the two refusals are held against the renewed feed and
  // its new signature.
  const auto state = snapshot(out());
  EXPECT_FALSE(renew_release(out(), 1, folder_.path() / "missing.key", clock));
  EXPECT_FALSE(renew_release(folder_.path() / "nowhere", 1, key_file(), clock));
  EXPECT_EQ(snapshot(out()), state);
}

// Renewing runs unattended over the published folder: it signs again only the feed its
// current signature vouches for, and refuses anything else with nothing written.
TEST_F(ReleaseFeed, RenewSignsAgainOnlyWhatTheSignatureVouchesFor) {
  // Puts a freshly signed release back before each case. Clearing the folder first removes the
  // last case's damage and lets the same version be written again. An ASSERT that fails in here
  // leaves only this lambda, not the test.
  const auto published = [&] {
    std::filesystem::remove_all(out());
    FeedRequest wanted = request();
    wanted.key_file = key_file();
    wanted.app_id = "com.example.recorder";
    wanted.expires_in_days = 7;
    ASSERT_TRUE(write_release(wanted, clock));
  };
  // Changes the first match in the feed and leaves the signature file alone, so the two no longer
  // belong together. The ASSERT catches a search text the feed lacks, which would otherwise leave
  // the case testing nothing.
  const auto replace_in_feed = [&](const std::string& from, const std::string& to) {
    std::string text = feed();
    const std::size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    write_file(out() / "latest-mac.yml", text.replace(at, from.size(), to));
  };
  const struct {
    const char* name;
    std::function<void()> change;
    const char* says;
  } refusals[] = {
      {"another address", [&] { replace_in_feed("https://cdn.example.org/", "https://attacker.example/"); }, "does not match"},
      {"another digest", [&] { replace_in_feed("sha512: \"", "sha512: \"AAAA"); }, "does not match"},
      {"a line added", [&] { write_file(out() / "latest-mac.yml", feed() + "minimumSystemVersion: \"10.0\"\n"); },
       "does not match"},
      {"no signature", [&] { std::filesystem::remove(out() / "latest-mac.yml.sig"); }, "has no signature"},
      {"a signature that is none", [&] { write_file(out() / "latest-mac.yml.sig", "not a signature\n"); },
       "not Base64 of a 64-byte Ed25519 signature"},
  };
  for (const auto& refusal : refusals) {
    published();
    refusal.change();
    // Taken after the change, so the refusal must leave the altered feed exactly as found, neither
    // repaired nor signed.
    const auto before = snapshot(out());
    auto renewed = renew_release(out(), 30, key_file(), clock);
    ASSERT_FALSE(renewed) << refusal.name;
    EXPECT_NE(renewed.error().message.find("refused to renew"), std::string::npos) << renewed.error().message;
    EXPECT_NE(renewed.error().message.find(refusal.says), std::string::npos) << refusal.name << ": " << renewed.error().message;
    EXPECT_EQ(snapshot(out()), before) << refusal.name;
  }
  // The same call on an unchanged release must succeed, which shows that the refusals came from
  // the changes and not from the key, the days or the clock.
  published();
  EXPECT_TRUE(renew_release(out(), 30, key_file(), clock));
}

// After a change of keys the feed on the server still carries the old key's signature: the
// vendor names the old public key, as public-key prints it, and nothing else will do.
TEST_F(ReleaseFeed, RenewWithANewKeyChecksTheOldSignatureUnderThePreviousPublicKey) {
  FeedRequest wanted = request();
  wanted.key_file = key_file();
  wanted.app_id = "com.example.recorder";
  ASSERT_TRUE(write_release(wanted, clock));
  const auto next_key_file = folder_.path() / "next.key";
  auto next = util::Ed25519PrivateKey::generate();
  ASSERT_TRUE(next && next->write_new_file(next_key_file));
  auto old_key = util::Ed25519PrivateKey::read_file(key_file());
  ASSERT_TRUE(old_key);
  // Base64 with a newline at the end, a form that the renewal further down accepts as the previous
  // key.
  write_file(folder_.path() / "old.pub", old_key->public_key().to_base64() + "\n");
  write_file(folder_.path() / "stranger.pub", util::Ed25519PrivateKey::generate()->public_key().to_base64() + "\n");
  write_file(folder_.path() / "not-a-key.pub", "release-2026\n");

  const auto before = snapshot(out());
  // Each row pairs the previous key given with the words expected: none given, a real key that did
  // not sign this feed, a file that holds no key, and a file that does not exist.
  const std::pair<std::optional<std::filesystem::path>, const char*> refusals[] = {
      {std::nullopt, "--previous-key"},  // the refusal says what a change of keys needs
      {folder_.path() / "stranger.pub", "nor under --previous-key"},
      {folder_.path() / "not-a-key.pub", "holds no public key"},
      {folder_.path() / "missing.pub", "--previous-key"},
  };
  for (const auto& [previous, says] : refusals) {
    // next_key_file is the key that would sign, while previous serves only to check the signature
    // now in the folder. Neither replaces the other.
    auto renewed = renew_release(out(), 30, next_key_file, clock, previous);
    ASSERT_FALSE(renewed) << previous.value_or("none");
    EXPECT_NE(renewed.error().message.find(says), std::string::npos) << renewed.error().message;
    EXPECT_EQ(snapshot(out()), before);
  }
  auto renewed = renew_release(out(), 30, next_key_file, clock, folder_.path() / "old.pub");
  ASSERT_TRUE(renewed) << renewed.error().message;
  auto signature = util::read_signature(read_file(out() / "latest-mac.yml.sig"));
  ASSERT_TRUE(signature);
  // The new signature must hold under the new key's public half. The old key vouched for the feed
  // but signs nothing here.
  EXPECT_TRUE(util::verify_ed25519(feed(), *signature, next->public_key()));
  // Signed with the new key now, it renews without the old one.
  EXPECT_TRUE(renew_release(out(), 30, next_key_file, clock));
}

// A private key open to others is refused by every command that signs, before anything is
// written, and the refusal says how to mend it; so is a key reached through a link.
TEST_F(ReleaseFeed, SigningRefusesAPrivateKeyOthersCanReachAndTakesAnOwnersOnlyKey) {
  FeedRequest signed_release = request();
  signed_release.key_file = key_file();
  signed_release.app_id = "com.example.recorder";
  ASSERT_TRUE(write_release(signed_release, clock));
  const auto loose = folder_.path() / "loose.key";
  // A copy of the very key that signed the release, so only its mode can get it refused. Once the
  // mode is 0600, renew accepts it, because the current signature was made with the same key.
  std::filesystem::copy_file(key_file(), loose);
  const auto link = folder_.path() / "link.key";
  std::filesystem::create_symlink(key_file(), link);

  using Command = std::function<bool(const std::filesystem::path& key)>;
  // Wraps three different interfaces as one question, whether the command accepted this key, so
  // the same rows can be run against each of them.
  const std::pair<const char*, Command> commands[] = {
      {"feed",
       [&](const std::filesystem::path& key) {
         FeedRequest wanted = signed_release;
         wanted.key_file = key;
         // The request repeats version 3.2.0, which is already in the folder. Without this the
         // feed command would fail over the version, whatever the key's mode.
         wanted.allow_older = true;
         return write_release(wanted, clock).has_value();
       }},
      {"renew", [&](const std::filesystem::path& key) { return renew_release(out(), 7, key, clock).has_value(); }},
      {"sign",
       [&](const std::filesystem::path& key) {
         return signing::run_signing_command("loftwise-sign", "sign",
                                             {"--key", key.string(), (out() / "latest-mac.yml").string()}) ==
                signing::exit_success;
       }},
  };
  const struct {
    const char* name;
    std::filesystem::path key;
    std::filesystem::perms mode;
    std::string says;
  } keys[] = {
      {"readable by all", loose, std::filesystem::perms(0644), "chmod 600 " + loose.string()},
      {"readable by the group", loose, std::filesystem::perms(0640), "chmod 600 " + loose.string()},
      {"writable by the group", loose, std::filesystem::perms(0620), "chmod 600 " + loose.string()},
      {"a link to a good key", link, std::filesystem::perms(0600), "symbolic link"},
  };
  for (const auto& [command, run] : commands) {
    for (const auto& key : keys) {
      // Always applied to the copy, even in the row about the link. That row uses the original key
      // through the link, so this mode has no bearing on its result.
      std::filesystem::permissions(loose, key.mode);
      // Taken anew for each row, since every command that succeeds at the end of its round may
      // change the folder the next one starts from.
      const auto before = snapshot(out());
      ::testing::internal::CaptureStderr();
      bool accepted = run(key.key);
      const std::string said = ::testing::internal::GetCapturedStderr();
      EXPECT_FALSE(accepted) << command << " with a key " << key.name;
      EXPECT_EQ(snapshot(out()), before) << command << " with a key " << key.name;
      // Only this command is expected to print its refusal. The other two return an error that
      // their wrappers reduce to a bool, so the library's wording is checked at the end of the
      // test.
      if (std::string(command) == "sign") {
        EXPECT_NE(said.find(key.says), std::string::npos) << said;
        EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
      }
    }
    // The counterpart of the refusals: the same file with the same bytes is accepted once only its
    // owner can reach it.
    std::filesystem::permissions(loose, std::filesystem::perms(0600));
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    const bool accepted = run(loose);
    const std::string said = ::testing::internal::GetCapturedStderr();
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(accepted) << command << " with a key of mode 0600: " << said;
  }
  // The library's refusal, word for word where it counts: one line, the mode, the remedy.
  std::filesystem::permissions(loose, std::filesystem::perms(0644));
  FeedRequest wanted = signed_release;
  wanted.key_file = loose;
  wanted.allow_older = true;
  auto refused = write_release(wanted, clock);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("mode 0644"), std::string::npos) << refused.error().message;
  EXPECT_NE(refused.error().message.find("chmod 600 " + loose.string()), std::string::npos) << refused.error().message;
  EXPECT_EQ(refused.error().message.find('\n'), std::string::npos);
}

// A link planted where the tools write (the names their temporary files used to have, which
// anyone could predict, and the places themselves) is never written through: the file it
// points at stays as it was and the place becomes a file of its own.
TEST_F(ReleaseFeed, WritingNeverFollowsALinkPlantedAtATemporaryNameOrAtThePlace) {
  // Lies outside out(), so it is reached only through a planted link. If its text changes,
  // something was written through one.
  const auto victim = folder_.path() / "victim";
  const std::string untouched = "not yours\n";
  // The commands run inside the test process, so its own process number is the one that belongs in
  // the names below.
  const std::string pid = std::to_string(::getpid());
  const auto plant = [&](const std::vector<std::string>& names) {
    write_file(victim, untouched);
    std::filesystem::create_directories(out());
    for (const std::string& name : names) {
      // create_symlink fails when the name is taken. remove deletes the entry itself and does not
      // follow a link, so the victim survives planting over an earlier link.
      std::filesystem::remove(out() / name);
      std::filesystem::create_symlink(victim, out() / name);
    }
  };
  const auto expect_regular = [&](const char* what, const std::vector<std::string>& places) {
    EXPECT_EQ(read_file(victim), untouched) << what;
    for (const std::string& place : places) {
      // Both checks are needed: is_regular_file follows links and would be true for a link to the
      // victim, so is_symlink has to rule that out first.
      EXPECT_FALSE(std::filesystem::is_symlink(out() / place)) << what << ": " << place;
      EXPECT_TRUE(std::filesystem::is_regular_file(out() / place)) << what << ": " << place;
    }
  };
  const std::vector<std::string> temporary = {".latest-mac.yml.new." + pid, ".latest-mac.yml.sig.new." + pid,
                                              ".latest-mac.yml.sig.old." + pid};

  FeedRequest wanted = request();
  wanted.key_file = key_file();
  wanted.app_id = "com.example.recorder";
  plant(temporary);
  ASSERT_TRUE(write_release(wanted, clock));
  expect_regular("feed, links at the temporary names", {"latest-mac.yml", "latest-mac.yml.sig"});

  wanted.version = "3.3.0";
  // Replaces the real signature from the first write with a link, so the next release finds the
  // link where its signature belongs.
  plant({"latest-mac.yml.sig"});
  ASSERT_TRUE(write_release(wanted, clock));
  expect_regular("feed, a link at the signature", {"latest-mac.yml", "latest-mac.yml.sig"});

  // Only the temporary names are planted this time, because renewing needs the genuine feed and
  // signature of the write before.
  plant(temporary);
  ASSERT_TRUE(renew_release(out(), 7, key_file(), clock));
  expect_regular("renew, links at the temporary names", {"latest-mac.yml", "latest-mac.yml.sig"});

  plant({"latest-mac.yml.sig.partial"});
  ::testing::internal::CaptureStdout();
  // Called the way the command line would call it. Its standard output is captured only to keep
  // the test log quiet, and the text is thrown away.
  EXPECT_EQ(
      signing::run_signing_command("loftwise-sign", "sign", {"--key", key_file().string(), (out() / "latest-mac.yml").string()}),
      signing::exit_success);
  ::testing::internal::GetCapturedStdout();
  expect_regular("sign, a link at its temporary name", {"latest-mac.yml.sig"});

  // A link at the place itself: replaced by the new file, the file it pointed at untouched.
  plant({"latest-mac.yml.sig"});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(
      signing::run_signing_command("loftwise-sign", "sign", {"--key", key_file().string(), (out() / "latest-mac.yml").string()}),
      signing::exit_success);
  ::testing::internal::GetCapturedStdout();
  expect_regular("sign, a link at the signature", {"latest-mac.yml.sig"});

  // Nothing of the tools' own is left beside the release.
  std::vector<std::string> left;
  // Planted links may still be there under names no command touched, so links are passed over. A
  // file of the tools' own under such a name would be listed and fail the comparison.
  for (const auto& entry : std::filesystem::directory_iterator(out())) {
    if (!entry.is_symlink()) left.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so the names are sorted before they are compared with a fixed
  // list.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"latest-mac.yml", "latest-mac.yml.sig"}));
}

// A signed feed without an expiry is valid forever, which the vendor should choose knowingly.
TEST_F(ReleaseFeed, ASignedFeedWithoutExpiryIsWarnedAbout) {
  const struct {
    const char* name;
    bool signed_release;
    std::optional<std::uint32_t> expires_in_days;
    bool warned;
  } cases[] = {
      {"signed, no expiry", true, std::nullopt, true},
      {"signed, with expiry", true, 30, false},
      {"unsigned, no expiry", false, std::nullopt, false},
  };
  for (const auto& release : cases) {
    FeedRequest wanted = request();
    // All rows write version 3.2.0 into the same folder, so from the second row on the write would
    // be refused without this.
    wanted.allow_older = true;
    wanted.expires_in_days = release.expires_in_days;
    if (release.signed_release) {
      wanted.key_file = key_file();
      wanted.app_id = "com.example.recorder";
    }
    auto written = write_release(wanted, clock);
    ASSERT_TRUE(written) << release.name << ": " << written.error().message;
    // Looks for the words in any of the warnings, because the one about archives 7z cannot look
    // into may be there as well.
    const bool warned = std::ranges::any_of(
        written->warnings, [](const std::string& warning) { return warning.find("never expires") != std::string::npos; });
    EXPECT_EQ(warned, release.warned) << release.name;
  }
}

TEST(ReleaseText, FileNamesAndQuotedTextSurviveTheirReaders) {
  // Letters, digits and the dot stay as they are, while the space, the brackets and the plus are
  // escaped. The ü is two bytes in UTF-8 and so becomes two escapes, %C3%BC.
  EXPECT_EQ(percent_encode_file_name("Recorder 3.2 (arm64)+ü.zip"), "Recorder%203.2%20%28arm64%29%2B%C3%BC.zip");
  for (const char* text : {"3.2.0", "2.10", "quote \" and \\ back", "tab\there", "", "ü"}) {
    // Each text is quoted by the writer and read back by the installer's reader, so escaping and
    // unescaping are tested as a pair. Unquoted, 2.10 could be taken for a number and lose its
    // zero.
    auto config = parser::read_config("version: " + yaml_quoted(text) + "\nfiles: []\ncomponments: []\n");
    ASSERT_TRUE(config) << text;
    EXPECT_EQ(config->version, text);
  }
}

}  // namespace
}  // namespace loftwise::release

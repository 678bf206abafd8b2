// The release tool's check against an in-process server with its faults: a release as
// published passes; a server without byte ranges, a wrong size, a missing file, a wrong digest
// (found only by downloading), a wrong or missing signature, an expired feed, another product's
// appId and a configuration server's stale copy each fail their row and say why.
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <map>
#include <vector>

#include "fakes/archives.hpp"
#include "fakes/http_server.hpp"
#include "fakes/network_peers.hpp"
#include "install/extraction.hpp"
#include "net/http_client.hpp"
#include "release/release_check.hpp"
#include "release/release_feed.hpp"
#include "sign/signing_commands.hpp"
#include "download/digest.hpp"
#include "support.hpp"
#include "util/base64.hpp"
#include "util/ed25519.hpp"

namespace loftwise::release {
namespace {

using loftwise::testing::HttpServer;
using loftwise::testing::read_file;
using loftwise::testing::Reply;
using loftwise::testing::TemporaryFolder;
using loftwise::testing::write_file;

// Releases are written and checked at this fixed time in place of the real clock, so expiry dates
// come out the same on every run.
constexpr std::time_t fixed_now = 1'800'000'000;

// A test publishes a sound release, spoils one thing on the server or on disk, and runs the check.
// One server plays the download host and the configuration server alike.
class ReleaseCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    util::use_archiver(loftwise::testing::archiver_for_tests());
    // A fresh key pair for each test: the private half goes to a file for publish() to sign with,
    // the public half is what check() verifies against.
    auto key = util::Ed25519PrivateKey::generate();
    ASSERT_TRUE(key && key->write_new_file(key_file()));
    public_key = key->public_key().to_base64();
    std::filesystem::create_directories(folder.path() / "brand");
    std::filesystem::create_directories(folder.path() / "archives");
    // The values business, app and brand return as folders in the configuration server's address,
    // /config/mac/music/recorder/example/. The appId is compared with the one in the feed.
    write_file(
        folder.path() / "brand" / "app-info.json",
        R"({"name": "Recorder", "appId": "com.example.recorder", "business": "music", "app": "recorder", "brand": "example"})");
    loftwise::testing::make_archive(folder.path() / "archives" / "Recorder-3.2.0.zip",
                                    {{"Recorder.app/Contents/MacOS/Recorder", "#!/bin/sh\n"}});
    // Plain generated bytes, not a real 7z file. That suffices because a component is judged by
    // its size, ranges and digest; the length 70000 returns in the expected rows.
    write_file(folder.path() / "archives" / "plugins.7z", loftwise::testing::make_test_content(70000, 3));
  }
  void TearDown() override { util::use_archiver(std::nullopt); }

  std::filesystem::path key_file() const { return folder.path() / "release.key"; }
  std::filesystem::path archive(const char* name) const { return folder.path() / "archives" / name; }

  // Writes the release with the tool and publishes it, the feed at /rel/latest-mac.yml.
  void publish(std::optional<std::uint32_t> expires_in_days = std::nullopt, std::vector<std::string> mirrors = {}) {
    FeedRequest request;
    // Tests that publish more than once use this folder again, so the writer then meets its own
    // earlier 3.2.0 release there.
    request.out = folder.path() / "out";
    request.version = "3.2.0";
    request.base_url = server.url("/rel");
    request.products = {ProductInput{archive("Recorder-3.2.0.zip"), std::nullopt}};
    request.components = {ComponentInput{"plugins", "1.4.0", archive("plugins.7z")}};
    request.key_file = key_file();
    request.branding = folder.path() / "brand";
    request.expires_in_days = expires_in_days;
    request.allow_older = true;
    request.mirror_base_urls = std::move(mirrors);
    auto written = write_release(request, ReleaseClock{fixed_now, std::nullopt});
    // A fatal assertion in a helper ends the helper, not the test that called it; the server would
    // then keep its earlier replies.
    ASSERT_TRUE(written) << written.error().message;
    // Kept for the tests that change the feed's text and serve it again.
    feed = written->feed_text;
    // Publishing again also repairs the server: each address is given its sound reply, replacing
    // what a test put there to cause a fault.
    server.serve("/rel/latest-mac.yml", Reply::text(feed));
    server.serve("/rel/latest-mac.yml.sig", Reply::text(read_file(request.out / "latest-mac.yml.sig")));
    // The configuration server's copy has to be the same text as the feed, and comes with its own
    // copy of the signature.
    server.serve("/config/mac/music/recorder/example/latest-mac.yml", Reply::text(feed));
    server.serve("/config/mac/music/recorder/example/latest-mac.yml.sig",
                 Reply::text(read_file(request.out / "latest-mac.yml.sig")));
    server.serve_file("/rel/Recorder-3.2.0.zip", archive("Recorder-3.2.0.zip"));
    server.serve_file("/rel/plugins.7z", archive("plugins.7z"));
  }

  CheckReport check(bool full, std::time_t now = fixed_now) {
    // Starts from the fixture's request so that a test can switch on the system's bundle checks or
    // name other programs for them; the remaining fields are then filled in here.
    CheckRequest request = system_checks;
    request.feed_url = server.url("/rel/latest-mac.yml");
    request.public_key = public_key;
    request.branding = folder.path() / "brand";
    request.config_server = server.origin();
    request.full = full;
    request.now = now;
    auto client = net::create_http_client();
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
    // has to return a report.
    EXPECT_TRUE(client);
    auto report = check_release(*client, request);
    EXPECT_TRUE(report) << report.error().message;
    // A check that could not run yields a report without rows, so tests that count the rows stop
    // there.
    return report ? *report : CheckReport{};
  }

  TemporaryFolder folder;
  HttpServer server;
  std::string public_key;
  std::string feed;
  CheckRequest system_checks;  // what check() starts from: the system's bundle checks
};

TEST_F(ReleaseCheck, APublishedReleasePassesEveryRowAsTheInstallerFetchesIt) {
  // Thirty days from fixed_now, the moment at which check() judges the feed by default, so it has
  // not expired.
  publish(30);
  for (bool full : {false, true}) {
    // Clears the log, so the requests counted below belong to this round alone.
    server.clear_requests();
    CheckReport report = check(full);
    EXPECT_TRUE(report.passed()) << format_report(report);
    ASSERT_EQ(report.rows.size(), 4u);  // feed, configuration server's copy, product, component
    // The version is added to each address as the parameter t. The product takes the release's
    // 3.2.0, the component its own 1.4.0.
    EXPECT_EQ(report.rows[2].address, server.url("/rel/Recorder-3.2.0.zip?t=3.2.0"));
    EXPECT_EQ(report.rows[3].address, server.url("/rel/plugins.7z?t=1.4.0"));
    EXPECT_EQ(report.rows[3].size, "70000");
    EXPECT_EQ(report.rows[3].ranges, "yes");
    // A digest needs the whole file, so the quick check leaves a dash.
    EXPECT_EQ(report.rows[3].digest, full ? "same" : "-");
    auto probes = server.requests_for("/rel/plugins.7z");
    ASSERT_FALSE(probes.empty());
    EXPECT_EQ(probes[0].target, "/rel/plugins.7z?t=1.4.0");
    // Asking for the first byte alone answers two questions at once: a server with ranges replies
    // 206, and its Content-Range, such as bytes 0-0/70000, gives the full size without a download.
    EXPECT_EQ(probes[0].header("Range"), "bytes=0-0");
    // The quick check sends the probe alone; the full one adds a single download.
    EXPECT_EQ(probes.size(), full ? 2u : 1u);
  }
}

// Every mirror is checked as the installer would fetch from it: one without ranges, one
// with another size, and (with --full) one with other bytes each fail their own row.
TEST_F(ReleaseCheck, EveryMirrorIsARowOfItsOwn) {
  // The main address keeps its sound files from publish(), and the four mirrors are filled below.
  publish(30, {server.url("/good"), server.url("/no-ranges"), server.url("/short"), server.url("/other")});
  const std::string plugins = read_file(archive("plugins.7z"));
  // The product is sound on every mirror, so just the plugins rows can differ.
  for (const char* place : {"/good", "/no-ranges", "/short", "/other"})
    server.serve_file(std::string(place) + "/Recorder-3.2.0.zip", archive("Recorder-3.2.0.zip"));
  server.serve("/good/plugins.7z", Reply::text(plugins));
  Reply whole = Reply::text(plugins);
  // The server then ignores the Range header and sends the whole file.
  whole.honour_range = false;
  server.serve("/no-ranges/plugins.7z", whole);
  // 60000 bytes where the feed says 70000, which the probe alone can find.
  server.serve("/short/plugins.7z", Reply::text(plugins.substr(0, 60000)));
  std::string other = plugins;
  // Flips one bit of one byte. The size stays right, so a digest over the downloaded bytes is
  // needed to notice.
  other[100] = static_cast<char>(other[100] ^ 1);
  server.serve("/other/plugins.7z", Reply::text(other));

  for (bool full : {false, true}) {
    CheckReport report = check(full);
    // Looks a row up by its address, so the test does not depend on the order of the mirrors. A
    // missing row is reported at once, and the default row returned keeps the lambda's type.
    auto row_of = [&](const std::string& place) {
      for (const auto& row : report.rows)
        if (row.address == server.url(place + "/plugins.7z?t=1.4.0")) return row;
      ADD_FAILURE() << "no row for " << place << "\n" << format_report(report);
      return CheckRow{};
    };
    // The feed and the configuration server's copy make 2 rows; 5 addresses, the main one and 4
    // mirrors, with 2 files each make 10 more, 12 in all.
    EXPECT_EQ(report.rows.size(), 2u + 5u * 2u) << format_report(report);
    EXPECT_TRUE(row_of("/good").passed) << format_report(report);
    EXPECT_FALSE(row_of("/no-ranges").passed) << format_report(report);
    EXPECT_FALSE(row_of("/short").passed) << format_report(report);
    // The changed bit goes unseen in the quick check and fails the row in the full one.
    EXPECT_EQ(row_of("/other").passed, !full) << format_report(report);
    // True of the quick check as well, since the mirrors without ranges and with the short file
    // fail in both.
    EXPECT_FALSE(report.passed());
  }
}

TEST_F(ReleaseCheck, EachFaultFailsItsRowAndSaysWhy) {
  // Each case names the row it should spoil: 0 is the feed, 1 the configuration server's copy, 2
  // the product, 3 the component.
  const struct {
    const char* name;
    std::function<void(HttpServer&, const std::string& feed)> fault;
    // Set for the wrong digest alone: its 70000 bytes of x have the right size, so the quick check
    // would let them pass.
    bool full;
    std::size_t row;
    // A part of the verdict and not the whole of it, since some verdicts go on with an address.
    std::string says;
  } cases[] = {
      {"no byte ranges",
       [&](HttpServer& s, const std::string&) {
         Reply whole = Reply::text(read_file(archive("plugins.7z")));
         whole.honour_range = false;
         s.serve("/rel/plugins.7z", whole);
       },
       false, 3, "no byte ranges: the server answered 200"},
      {"wrong size", [](HttpServer& s, const std::string&) { s.serve("/rel/plugins.7z", Reply::text(std::string(69000, 'x'))); },
       false, 3, "size 69000, the feed says 70000"},
      {"missing file", [](HttpServer& s, const std::string&) { s.serve("/rel/plugins.7z", Reply::text("gone", 404)); }, false, 3,
       "HTTP 404"},
      {"wrong digest",
       [](HttpServer& s, const std::string&) { s.serve("/rel/plugins.7z", Reply::text(std::string(70000, 'x'))); }, true, 3,
       "digest differs"},
      {"missing signature", [](HttpServer& s, const std::string&) { s.serve("/rel/latest-mac.yml.sig", Reply::text("", 404)); },
       false, 0, "no signature at"},
      {"feed changed after signing",
       [](HttpServer& s, const std::string& signed_feed) {
         // A YAML comment changes nothing the feed says, but the signature covers the bytes and no
         // longer matches.
         s.serve("/rel/latest-mac.yml", Reply::text(signed_feed + "# changed\n"));
       },
       false, 0, "does not match"},
      {"stale copy on the configuration server",
       [](HttpServer& s, const std::string&) {
         s.serve("/config/mac/music/recorder/example/latest-mac.yml", Reply::text("version: 3.1.0\n"));
       },
       false, 1, "copy differs"},
      {"no signature beside the configuration server's copy",
       [](HttpServer& s, const std::string&) {
         s.serve("/config/mac/music/recorder/example/latest-mac.yml.sig", Reply::text("", 404));
       },
       false, 1, "no signature at"},
  };
  for (const auto& fault : cases) {
    // Undoes the previous case by serving sound replies again. Without an expiry argument the
    // expiry rule plays no part.
    publish();
    fault.fault(server, feed);
    CheckReport report = check(fault.full);
    EXPECT_FALSE(report.passed()) << fault.name << "\n" << format_report(report);
    // Stops before the row is read if the report is too short to have it.
    ASSERT_GT(report.rows.size(), fault.row) << fault.name;
    EXPECT_FALSE(report.rows[fault.row].passed) << fault.name;
    EXPECT_NE(report.rows[fault.row].verdict.find(fault.says), std::string::npos)
        << fault.name << ": " << report.rows[fault.row].verdict;
    // A fault may not spill over: whatever other rows the report has must still pass, so the user
    // is pointed at the one thing to mend.
    for (std::size_t row = 0; row < report.rows.size(); ++row) {
      if (row != fault.row) {
        EXPECT_TRUE(report.rows[row].passed) << fault.name << ": row " << row << " " << report.rows[row].verdict;
      }
    }
  }
}

TEST_F(ReleaseCheck, AFullCheckLooksForTheBrandsBundleInTheProductArchive) {
  // Replaced before publishing, so the feed's size and digest fit this archive and its content is
  // the sole thing wrong.
  loftwise::testing::make_archive(archive("Recorder-3.2.0.zip"), {{"Other.app/Contents/Info.plist", "x"}});
  publish();
  CheckReport quick = check(false);
  // Without a download the quick check cannot look inside the archive, so it passes.
  EXPECT_TRUE(quick.passed()) << format_report(quick);
  CheckReport full = check(true);
  ASSERT_EQ(full.rows.size(), 4u);
  EXPECT_FALSE(full.rows[2].passed);
  EXPECT_EQ(full.rows[2].verdict, "the archive holds no Recorder.app");
  EXPECT_TRUE(full.rows[3].passed);
}

// An archive that `feed` would refuse, published anyway (the feed signed by hand): the full
// check finds what the archiver broke in the bundle.
TEST_F(ReleaseCheck, AFullCheckRefusesABundleThatLostItsLinksOrCarriesFinderFiles) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    // The expected messages have the same wording as the layout check that feed runs before it
    // writes anything.
    std::string verdict;
  };
  const Case cases[] = {
      {"Current lost",
       {{"Recorder.app/Contents/Frameworks/Foo.framework/Versions/A/Foo", "binary"}},
       "Recorder.app/Contents/Frameworks/Foo.framework/Versions has no Current link: the archiver lost the framework's links"},
      {"AppleDouble file",
       {{"Recorder.app/Contents/MacOS/Recorder", "#!/bin/sh\n"}, {"Recorder.app/Contents/._Info.plist", "fork"}},
       "the archive holds the AppleDouble file Recorder.app/Contents/._Info.plist, Finder's metadata: pack it without"},
      {"__MACOSX",
       {{"Recorder.app/Contents/MacOS/Recorder", "#!/bin/sh\n"}, {"__MACOSX/Recorder.app/._Contents", "fork"}},
       "the archive holds __MACOSX/, Finder's metadata: pack it without"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    // The feed writer refuses a broken bundle, so each round publishes a sound archive first. This
    // also replaces the broken one left by the round before.
    loftwise::testing::make_archive(archive("Recorder-3.2.0.zip"), {{"Recorder.app/Contents/MacOS/Recorder", "#!/bin/sh\n"}});
    publish();
    // Digest and size as they now stand in the feed, taken before the archive is overwritten, to
    // find the places that need changing.
    auto good = util::compute_file_digests(archive("Recorder-3.2.0.zip"), false, true);
    loftwise::testing::make_archive(archive("Recorder-3.2.0.zip"), test.files);
    auto broken = util::compute_file_digests(archive("Recorder-3.2.0.zip"), false, true);
    ASSERT_TRUE(good && broken);
    auto replace = [&](const std::string& from, const std::string& to) {
      // Finds the first occurrence and insists that there is one; otherwise the old value would
      // stay in the feed and the row would fail for the wrong reason.
      auto at = feed.find(from);
      ASSERT_NE(at, std::string::npos) << from;
      feed.replace(at, from.size(), to);
    };
    replace(*good->sha512_base64, *broken->sha512_base64);
    replace("size: " + std::to_string(good->size), "size: " + std::to_string(broken->size));
    auto key = util::Ed25519PrivateKey::read_file(key_file());
    ASSERT_TRUE(key);
    // The edited text needs a new signature made with the release's key, as the one from publish()
    // covers the old bytes.
    auto signature = signing::signature_file_text(*key, feed);
    ASSERT_TRUE(signature);
    // The configuration server still has the old text, so the test looks at the product's row and
    // not at the report as a whole.
    server.serve("/rel/latest-mac.yml", Reply::text(feed));
    server.serve("/rel/latest-mac.yml.sig", Reply::text(*signature));
    server.serve_file("/rel/Recorder-3.2.0.zip", archive("Recorder-3.2.0.zip"));

    CheckReport full = check(true);
    ASSERT_EQ(full.rows.size(), 4u) << format_report(full);
    // A matching digest shows that the row fails for the bundle's layout and not for a download
    // that differs from the feed.
    EXPECT_EQ(full.rows[2].digest, "same");
    EXPECT_FALSE(full.rows[2].passed);
    EXPECT_EQ(full.rows[2].verdict, test.verdict);
  }
}

// On a Mac the full check shows the unpacked bundle to codesign and spctl; here stand-ins
// that note their arguments and whether the bundle was there, and answer as told.
TEST_F(ReleaseCheck, OnAMacAFullCheckAsksCodesignAndSpctlAboutTheUnpackedBundle) {
  struct Case {
    std::string name;
    int codesign_exit;
    int spctl_exit;
    std::string verdict;
  };
  const Case cases[] = {
      {"both accept", 0, 0, "ok"},
      {"codesign refuses", 1, 0,
       "codesign --verify --deep --strict refuses Recorder.app: Recorder.app: a sealed resource is missing or invalid"},
      {"spctl refuses", 0, 3, "spctl --assess --type execute refuses Recorder.app: Recorder.app: rejected"},
  };
  // Writes a shell script in place of the real tool. It appends its arguments to a .calls file,
  // exits with 9 if the bundle is not there, and otherwise exits with the given code, printing the
  // message to stderr when that is not 0.
  auto stand_in = [&](const std::string& name, int exit_code, const std::string& message) {
    auto script = folder.path() / name;
    // The bundle is the fourth argument for both tools: three come before it in "--verify --deep
    // --strict" as well as in "--assess --type execute".
    write_file(script, "#!/bin/sh\necho \"$@\" >> '" + script.string() + ".calls'\n" +
                           "[ -f \"$4/Contents/MacOS/Recorder\" ] || { echo 'no bundle at '\"$4\" >&2; exit 9; }\n" + "[ " +
                           std::to_string(exit_code) + " = 0 ] || echo \"$(basename \"$4\"): " + message + "\" >&2\nexit " +
                           std::to_string(exit_code) + "\n");
    // The file is written as plain text and needs the execute permission before the check can
    // start it.
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    // Removes the previous case's record, or an old call would count as a new one.
    std::filesystem::remove(script.string() + ".calls");
    return script;
  };
  publish();
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    system_checks.system_bundle_checks = true;
    system_checks.codesign_program = stand_in("codesign", test.codesign_exit, "a sealed resource is missing or invalid");
    system_checks.spctl_program = stand_in("spctl", test.spctl_exit, "rejected");
    CheckReport full = check(true);
    ASSERT_EQ(full.rows.size(), 4u) << format_report(full);
    // With exit code 1 from codesign, the verdict joins the command, the bundle's name and what
    // the tool printed to stderr.
    EXPECT_EQ(full.rows[2].verdict, test.verdict);
    EXPECT_EQ(full.rows[2].passed, test.verdict == "ok");
    auto codesign_calls = read_file(folder.path() / "codesign.calls");
    // The slash after the options shows that the tool gets an absolute path.
    EXPECT_TRUE(codesign_calls.starts_with("--verify --deep --strict /")) << codesign_calls;
    EXPECT_TRUE(codesign_calls.ends_with("/Recorder.app\n")) << codesign_calls;
    const bool spctl_asked = std::filesystem::exists(folder.path() / "spctl.calls");
    // Once codesign has refused, spctl is not asked; in the second case its record must therefore
    // be missing.
    EXPECT_EQ(spctl_asked, test.codesign_exit == 0);
    if (spctl_asked) {
      EXPECT_TRUE(read_file(folder.path() / "spctl.calls").starts_with("--assess --type execute /"));
    }
  }
  // The quick check and the Linux default ask nothing.
  std::filesystem::remove(folder.path() / "codesign.calls");
  // The bundle checks are still switched on here, but a quick check has no unpacked bundle to
  // show.
  EXPECT_TRUE(check(false).passed());
  // Back to a default request, which leaves the system's checks off on Linux.
  system_checks = CheckRequest{};
  EXPECT_TRUE(check(true).passed());
  EXPECT_FALSE(std::filesystem::exists(folder.path() / "codesign.calls"));
  EXPECT_FALSE(system_checks_bundles());
}

// The product archive a full check keeps to look into goes to a file nobody could prepare: a
// link planted in the temporary folder under the name it used to have is not written through.
TEST_F(ReleaseCheck, AFullCheckKeepsTheArchiveWhereNoPlantedLinkLeads) {
  publish();
  const auto temporary = folder.path() / "tmp";
  std::filesystem::create_directories(temporary);
  // Sends the check's temporary files to a folder of this test, where they can be counted
  // afterwards.
  loftwise::testing::ScopedEnvironment tmpdir("TMPDIR", temporary.c_str());
  const auto victim = folder.path() / "victim";
  write_file(victim, "not yours\n");
  // The process id is that of this test, because the check runs inside the same process; the
  // planted name is therefore exact.
  const auto planted = temporary / ("loftwise-release-check-" + std::to_string(::getpid()) + ".archive");
  // Opening this name for writing in the ordinary way would follow the link and overwrite the
  // victim.
  std::filesystem::create_symlink(victim, planted);
  CheckReport full = check(true);
  EXPECT_TRUE(full.passed()) << format_report(full);
  EXPECT_EQ(read_file(victim), "not yours\n");
  // Nothing but the planted link is left in the temporary folder.
  std::vector<std::filesystem::path> left;
  for (const auto& entry : std::filesystem::directory_iterator(temporary)) left.push_back(entry.path());
  // Equality with the single planted path also shows that the check removed its own archive and
  // whatever it unpacked.
  EXPECT_EQ(left, std::vector<std::filesystem::path>{planted});
}

TEST_F(ReleaseCheck, TheFeedsOwnRulesHold) {
  publish(7);
  // The feed runs out 7 days, or 604800 seconds, after fixed_now, and is judged a day later at
  // 691200 seconds.
  CheckReport expired = check(false, fixed_now + 8 * 86400);
  ASSERT_FALSE(expired.passed());
  EXPECT_NE(expired.rows[0].verdict.find("expired at"), std::string::npos) << expired.rows[0].verdict;

  // The brand changes after publishing, so the feed still carries com.example.recorder. The check
  // runs at fixed_now again, which keeps expiry out of the answer.
  write_file(folder.path() / "brand" / "app-info.json", R"({"name": "Recorder", "appId": "com.example.other"})");
  CheckReport other_product = check(false);
  ASSERT_FALSE(other_product.passed());
  EXPECT_NE(other_product.rows[0].verdict.find("appId com.example.recorder, the installer's is com.example.other"),
            std::string::npos)
      << other_product.rows[0].verdict;

  // A feed written by hand that the writer would have refused.
  CheckRequest request;
  request.feed_url = server.url("/rel/latest-mac.yml");
  // No public key, branding or configuration server is set, so what remains to judge is the feed's
  // own text and its files.
  request.now = fixed_now;
  auto client = net::create_http_client();
  ASSERT_TRUE(client);
  // Each text is paired with a part of its verdict. In one, arm64/a.zip counts as x64 because its
  // folder is ignored, and so clashes with b.zip. In another, a-arm64.zip takes its processor from
  // the name and b.zip from its arch field, giving two for arm64.
  const std::pair<std::string, std::string> hand_made[] = {
      {feed + "minimumSystemVersion: Sonoma\n", "minimumSystemVersion 'Sonoma' is no version"},
      {"version: 1\nfiles: [{url: a.zip, sha512: x, size: 1}]\ncomponments: []\nexpires: next week\n", "is no UTC time"},
      // A day that does not exist: the installer refuses it rather than rolling it over into March.
      {"version: 1\nfiles: [{url: a.zip, sha512: x, size: 1}]\ncomponments: []\nexpires: '2030-02-30T00:00:00Z'\n",
       "is no UTC time"},
      // The installer goes by the file's own name, not by a folder on the way to it.
      {"version: 1\nfiles:\n  - {url: arm64/a.zip, sha512: x, size: 1}\n  - {url: b.zip, sha512: y, size: 1}\ncomponments: []\n",
       "two files for x64"},
      {"version: 1\nfiles:\n  - {url: a-arm64.zip, sha512: x, size: 1}\n  - {url: b.zip, sha512: y, size: 1, arch: arm64}\n"
       "componments: []\n",
       "two files for arm64"},
      {"version: 1\nfiles: [{url: a.zip, sha512: x, size: 1}]\ncomponments:\n  - {role: installer, version: 1, url: a.zip, md5: '', size: 1}\n",
       "the role \"installer\" is the product archive's own"},
      {"version: 1\nfiles: [{url: a.zip, sha512: x, size: 1}]\ncomponments:\n  - {role: p, version: 1, url: p.7z, md5: '', size: 1}\n"
       "  - {role: p, version: 2, url: q.7z, md5: '', size: 1}\n",
       "is taken already"},
  };
  // The component's md5 is empty and no other digest is given. The same text is checked twice,
  // first without a key and then signed.
  const std::string no_digest =
      "version: 1\nfiles: [{url: a.zip, sha512: x, size: 1}]\ncomponments:\n  - {role: p, version: 1, url: p.7z, md5: '', size: 1}\n";
  server.serve("/rel/latest-mac.yml", Reply::text(no_digest));
  auto unsigned_report = check_release(*client, request);
  ASSERT_TRUE(unsigned_report);
  // Just the feed's row is judged, as nothing was published for the files this text names.
  EXPECT_TRUE(unsigned_report->rows[0].passed)
      << unsigned_report->rows[0].verdict;  // unsigned: the installer does not verify it either
  auto key = util::Ed25519PrivateKey::read_file(key_file());
  ASSERT_TRUE(key);
  auto signature = key->sign(no_digest);
  ASSERT_TRUE(signature);
  // The bare signature in base64, made without the signing command, is enough for the check to
  // accept the feed.
  server.serve("/rel/latest-mac.yml.sig", Reply::text(util::encode_base64(*signature)));
  // With a key the feed is verified, and a component without a digest is then refused, because
  // nothing would tie its bytes to the signed text.
  request.public_key = public_key;
  auto signed_report = check_release(*client, request);
  ASSERT_TRUE(signed_report);
  EXPECT_EQ(signed_report->rows[0].verdict, "the component p has no digest");
  // Without this the texts below would fail on their signature before their own rules were looked
  // at.
  request.public_key.reset();
  for (const auto& [text, says] : hand_made) {
    server.serve("/rel/latest-mac.yml", Reply::text(text));
    auto report = check_release(*client, request);
    ASSERT_TRUE(report);
    ASSERT_FALSE(report->passed()) << text;
    EXPECT_NE(report->rows[0].verdict.find(says), std::string::npos) << report->rows[0].verdict;
  }
}

// A file on https that redirects to plain http fails as the installer's client refuses it,
// and the plain address is never asked.
TEST(ReleaseCheckRedirects, AnHttpsFileMovedToHttpFails) {
  loftwise::testing::TlsResponseServer tls;
  HttpServer plain;
  // The plain server has exactly the 10 bytes the feed promises, so following the redirect would
  // find a file of the right size.
  plain.serve("/Recorder.zip", Reply::text("0123456789"));
  tls.put("latest-mac.yml", 200, {{"Content-Type", "text/yaml"}},
          "version: \"3.2.0\"\nfiles:\n  - url: \"" + tls.url("/Recorder.zip") +
              "\"\n    sha512: \"x\"\n    size: 10\ncomponments: []\n");
  // Registered with the parameter t, since the check adds the version to the address and this
  // server is asked for the full target.
  tls.put("Recorder.zip?t=3.2.0", 302, {{"Location", plain.url("/Recorder.zip")}, {"Content-Length", "0"}}, "");
  net::HttpClientSettings settings;
  // The test server's certificate has to be accepted, or the feed could not be fetched and the
  // redirect would not be reached.
  settings.certificate_authorities_file = tls.certificate_file();
  auto client = net::create_http_client(settings);
  ASSERT_TRUE(client);
  CheckRequest request;
  request.feed_url = tls.url("/latest-mac.yml");
  request.now = fixed_now;
  auto report = check_release(*client, request);
  ASSERT_TRUE(report);
  // No configuration server is set and the feed lists no components, so the rows are the feed and
  // the product, which here is row 1.
  ASSERT_EQ(report->rows.size(), 2u) << format_report(*report);
  EXPECT_TRUE(report->rows[0].passed) << report->rows[0].verdict;
  EXPECT_FALSE(report->rows[1].passed);
  EXPECT_NE(report->rows[1].verdict.find("refused: it leaves https"), std::string::npos) << report->rows[1].verdict;
  // Failing afterwards would not do: the refusal has to come before any request leaves for the
  // plain address.
  EXPECT_TRUE(plain.requests_for("/Recorder.zip").empty());
}

}  // namespace
}  // namespace loftwise::release

// What a read feed may say: the refusals of a build with public keys (rollback, expiry,
// identity, digests, mixing releases) and the warnings of both kinds of build.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed/feed_rules.hpp"
#include "util/logging.hpp"

namespace loftwise::parser {
namespace {

// Serves both as the appId of the default feed and as the product_identifier of the default rules,
// so the identity check passes until a test changes one of the two.
const std::string product = "com.sonvera.streamrec.converter";
const std::string location = "https://example.com/latest-mac.yml";
// Digests in the release tool's form (SHA-512, padded Base64) and in MD5's.
const std::string sha512 = std::string(86, 'A') + "==";
// 32 hex digits, thus 16 bytes. A signed feed is refused for carrying it, an unsigned one is not.
const std::string md5 = "0123456789abcdef0123456789abcdef";

// Builds a feed that passes every check of a signed build, so a test spoils one field and knows
// what caused the refusal. The order of the components matters: tests reach tools as
// componments[0] and the product archive as componments[1].
Config feed(std::string version = "3.2.0") {
  Config config;
  config.version = std::move(version);
  config.files = {FileEntry{"https://example.com/App.zip", sha512, 10}};
  // The installer entry repeats the address, digest and size of the only file, and takes its
  // version from config because the parameter has been moved from by now.
  config.componments = {Component{"tools", "1.0", "https://example.com/tools.zip", sha512, 5},
                        Component{"installer", config.version, "https://example.com/App.zip", sha512, 10}};
  config.appId = product;
  return config;
}

// The arguments fill `installed` in order: the application's version, the highest version
// recorded, and why that record could not be read. release_version stays unset here, which
// check_same_release takes as no release to compare with.
FeedRules rules(std::optional<std::string> application = std::nullopt, std::optional<std::string> highest = std::nullopt,
                std::optional<std::string> unreadable_record = std::nullopt) {
  FeedRules made;
  made.installed = {std::move(application), std::move(highest), std::move(unreadable_record)};
  made.product_identifier = product;
  // The clock stands still at 2026-12-17T14:00:00Z, so the expiry cases can sit exactly one second
  // to either side of it whatever day the test runs.
  made.clock = [] { return std::chrono::sys_days(std::chrono::year(2026) / 12 / 17) + std::chrono::hours(14); };
  return made;
}

TEST(FeedRules, SignedFeedsAreRefusedWhenTheyCouldBeReplayed) {
  struct Case {
    std::string name;
    Config config;
    FeedRules rules;
    // A refusal is matched as a part of the message, so a case may give just the words that matter
    // to it.
    std::string refusal;  // empty: accepted
  };
  Config expired = feed();
  expired.expires = "2026-12-17T13:59:59Z";
  // Equal to the fixed clock, and refused: a feed is valid only while the clock is before
  // `expires`. One second later, in still_valid, is accepted.
  Config expires_now = feed();
  expires_now.expires = "2026-12-17T14:00:00Z";
  Config still_valid = feed();
  still_valid.expires = "2026-12-17T14:00:01Z";
  // One second ahead of the clock, so it would be accepted if it were read leniently. The blank in
  // place of the T and the absent Z are what get it refused.
  Config unreadable_expiry = feed();
  unreadable_expiry.expires = "2026-12-17 14:00:01";
  Config foreign = feed();
  foreign.appId = "com.sonvera.other";
  // Begins with the whole product identifier, so a check by prefix would let it through; the
  // identifiers have to be equal.
  Config installer_id = feed();
  installer_id.appId = product + ".installer";
  Config no_app_id = feed();
  no_app_id.appId.reset();
  Config empty_component_digest = feed();
  empty_component_digest.componments[0].md5 = "";
  // componments[1] is the product archive, and its refusals name it by address, where those of
  // other components name the role.
  Config empty_archive_digest = feed();
  empty_archive_digest.componments[1].md5 = "";
  Config component_md5 = feed();
  component_md5.componments[0].md5 = md5;
  Config archive_md5 = feed();
  archive_md5.componments[1].md5 = md5;
  Config short_sha512 = feed();
  short_sha512.componments[0].md5 = std::string(84, 'A') + "==";  // 63 bytes
  // Versions compare part by part as numbers: 2.10.0 is newer than 2.9.3 because 10 > 9, although
  // as text "2.1" sorts before "2.9". An absent part counts as zero, so 3.2 equals 3.2.0, and a
  // pre-release such as 1.0.0-beta comes before 1.0.0. An equal version is accepted, which lets
  // the installed release be installed again.
  const Case cases[] = {
      {"nothing installed", feed("1.0.0"), rules(), ""},
      {"same as installed", feed("3.2.0"), rules("3.2.0", "3.2.0"), ""},
      {"same as installed, shorter", feed("3.2"), rules("3.2.0"), ""},
      {"newer than installed", feed("2.10.0"), rules("2.9.3"), ""},
      {"release after its pre-release", feed("1.0.0"), rules("1.0.0-beta"), ""},
      {"older than the application", feed("1.0.0"), rules("3.2.0"),
       "its version 1.0.0 is older than 3.2.0, the installed application's"},
      {"numbers compare as numbers", feed("2.9.3"), rules("2.10.0"), "older than 2.10.0"},
      {"pre-release before its release", feed("1.0.0-beta"), rules("1.0.0"), "older than 1.0.0"},
      {"older than the recorded highest", feed("3.1.9"), rules(std::nullopt, "3.2.0"),
       "its version 3.1.9 is older than 3.2.0, the highest version installed with this installer"},
      {"application deleted, record stays", feed("1.0.0"), rules(std::nullopt, "3.2.0"), "older than 3.2.0"},
      {"unreadable installed version decides nothing", feed("1.0.0"), rules("three", "garbage"), ""},
      {"feed version that is no release version", feed("3.2.0 final"), rules(),
       "its version \"3.2.0 final\" is not a release version"},
      {"expired", expired, rules(), "it expired at 2026-12-17T13:59:59Z; this computer's clock says 2026-12-17T14:00:00Z"},
      {"expires this second", expires_now, rules(), "it expired at"},
      {"expires later", still_valid, rules(), ""},
      {"expiry that is no UTC time", unreadable_expiry, rules(), "is not a UTC time"},
      {"another product", foreign, rules(),
       "it is the feed of \"com.sonvera.other\", not of \"com.sonvera.streamrec.converter\", the product of this installer"},
      {"the installer's own identifier is not the product's", installer_id, rules(), "it is the feed of"},
      {"no appId", no_app_id, rules(), "it names no appId; a signed feed must name \"com.sonvera.streamrec.converter\""},
      {"component without digest", empty_component_digest, rules(), "the component tools has no digest"},
      {"archive without digest", empty_archive_digest, rules(), "the product archive https://example.com/App.zip has no digest"},
      {"component with an MD5", component_md5, rules(), "the component tools has no SHA-512 digest"},
      {"archive with an MD5", archive_md5, rules(), "the product archive https://example.com/App.zip has no SHA-512 digest"},
      {"digest one byte short of SHA-512", short_sha512, rules(), "the component tools has no SHA-512 digest"},
      {"damaged record of the highest version refuses even a newer feed", feed("9.0.0"),
       rules(std::nullopt, std::nullopt, "it is not a JSON object"),
       "the record of the highest version installed with this installer cannot be read (it is not a JSON object)"},
  };
  for (const auto& test : cases) {
    // `true` asks for the rules of a signed feed; the unsigned tests pass `false` for the same
    // argument.
    auto checked = check_feed(test.config, test.rules, true, location);
    if (test.refusal.empty()) {
      // GoogleTest evaluates the streamed part only when the check fails, so error() is not called
      // on an accepted feed.
      EXPECT_TRUE(checked.has_value()) << test.name << ": " << checked.error().message;
    } else {
      // ASSERT rather than EXPECT, because the next line reads error(), which exists only after a
      // refusal. A failure here ends the test and the remaining cases do not run.
      ASSERT_FALSE(checked.has_value()) << test.name;
      EXPECT_NE(checked.error().message.find(test.refusal), std::string::npos) << test.name << ": " << checked.error().message;
    }
  }
}

// This feed breaks four signed rules at once: it is older than the installed version, names
// another product, has expired and has a blank digest. Unsigned, it is accepted all the same.
TEST(FeedRules, UnsignedFeedsInstallAsPublishedWithAWarningForARollback) {
  Config anything = feed("1.0.0");
  anything.appId = "com.sonvera.other";
  anything.expires = "2000-01-01T00:00:00Z";
  anything.componments[0].md5 = "";
  logging::Capture capture;
  EXPECT_TRUE(check_feed(anything, rules("3.2.0", "3.2.0"), false, location).has_value());
  // A version that cannot be read cannot be compared, so it gives neither a refusal nor a warning;
  // an equal version gives none either.
  EXPECT_TRUE(check_feed(feed("not a version"), rules("3.2.0"), false, location).has_value());
  EXPECT_TRUE(check_feed(feed("3.2.0"), rules("3.2.0"), false, location).has_value());
  auto lines = capture.lines();
  // One line for three feeds shows that just the rollback is reported, and that the foreign appId,
  // the old expiry and the blank digest of the first feed pass without a word.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[WARN] feed " + location + " is of version 1.0.0, older than 3.2.0, the installed application's"),
            std::string::npos)
      << lines[0];
}

// Each of these properties, the MD5 digests, the absent appId and the unreadable record, is enough
// on its own to refuse a signed feed.
TEST(FeedRules, UnsignedFeedsTakeMd5AndADamagedRecord) {
  Config md5_feed = feed("1.0.0");
  md5_feed.componments[0].md5 = md5;
  md5_feed.componments[1].md5 = md5;
  md5_feed.appId.reset();
  EXPECT_TRUE(check_feed(md5_feed, rules(std::nullopt, std::nullopt, "it is not a JSON object"), false, location).has_value());
}

TEST(FeedRules, FreshDigestsComeOnlyFromTheSameRelease) {
  FeedRules installing = rules();
  installing.release_version = "3.2.0";
  EXPECT_TRUE(check_same_release(feed("3.2.0"), installing, true).has_value());
  EXPECT_TRUE(check_same_release(feed("3.2"), installing, true).has_value());
  auto other = check_same_release(feed("3.1.0"), installing, true);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message, "it is of version 3.1.0, not 3.2.0, the release being installed");
  // A release candidate of 3.2.0 is another release than 3.2.0, so its digests do not count for
  // it.
  EXPECT_FALSE(check_same_release(feed("3.2.0-rc.1"), installing, true).has_value());
  EXPECT_TRUE(check_same_release(feed("3.1.0"), installing, false).has_value());  // unsigned: as before
  EXPECT_TRUE(check_same_release(feed("3.1.0"), rules(), true).has_value());      // no release named
}

TEST(UtcTime, ReadsTheOneFormTheReleaseToolWrites) {
  using namespace std::chrono;
  struct Case {
    std::string text;
    std::optional<sys_seconds> time;
  };
  // 2028 is a leap year and 2027 is not, hence the two dates of 29 February. The other refusals
  // keep the form strict: hour 24, minute 60, an offset instead of Z, a one-digit month, and a
  // sign where the first digit of the year belongs, which a lenient number parser would take.
  const Case cases[] = {
      {"2027-01-31T23:59:59Z", sys_days(year(2027) / 1 / 31) + hours(23) + minutes(59) + seconds(59)},
      {"2028-02-29T00:00:00Z", sys_days(year(2028) / 2 / 29)},
      {"1970-01-01T00:00:00Z", sys_seconds(seconds(0))},
      {"2027-02-29T00:00:00Z", std::nullopt},
      {"2027-13-01T00:00:00Z", std::nullopt},
      {"2027-01-01T24:00:00Z", std::nullopt},
      {"2027-01-01T00:60:00Z", std::nullopt},
      {"2027-01-01T00:00:00", std::nullopt},
      {"2027-01-01T00:00:00+00:00", std::nullopt},
      {"2027-01-01 00:00:00Z", std::nullopt},
      {"2027-1-01T00:00:00Z", std::nullopt},
      {"+027-01-01T00:00:00Z", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  // Compares optionals, so a refused text cannot pass for 1970-01-01T00:00:00Z, whose value is
  // zero seconds.
  for (const auto& test : cases) EXPECT_EQ(read_utc_time(test.text), test.time) << test.text;
  // Fractions are cut off, not rounded: 6.9 seconds are written as 06. Single digits get a leading
  // zero, as the reader demands.
  EXPECT_EQ(utc_time_text(sys_days(year(2026) / 12 / 7) + hours(4) + minutes(5) + seconds(6) + milliseconds(900)),
            "2026-12-07T04:05:06Z");
  EXPECT_EQ(utc_time_text(system_clock::from_time_t(0)), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace loftwise::parser

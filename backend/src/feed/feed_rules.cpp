/*
 * Judges a feed that has already been read and returns the reason when it may not be used.
 * check_feed is the way in: with signed feeds it hands over to check_signed_feed, which stops at
 * the first test that fails, and otherwise it only compares versions and logs. check_same_release
 * is a separate test against one given release. Everything they compare with, the clock included,
 * comes in through FeedRules, so no state is kept between calls. Reasons are sentence fragments,
 * fit to follow "refused: " in a log line.
 */
#include "feed/feed_rules.hpp"

#include <charconv>
#include <cstdio>

#include "feed/release_version.hpp"
#include "platform/platform.hpp"
#include "util/base64.hpp"
#include "util/build_settings.hpp"
#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::parser {
namespace {

// The loop comes first because from_chars would take a minus sign, so "-1" would pass as a number.
// Leading zeros are fine: "08" gives 8. `first` must not lie beyond the end of `text`, or substr
// throws; read_utc_time checks the length beforehand.
std::optional<int> digits(std::string_view text, std::size_t first, std::size_t count) {
  int value = 0;
  std::string_view part = text.substr(first, count);
  for (char digit : part) {
    if (digit < '0' || digit > '9') return std::nullopt;
  }
  auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
  if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return value;
}

// Whether `version` is below `installed`; nothing when the installed version cannot be read,
// which then decides nothing.
bool below(const ReleaseVersion& version, const std::optional<std::string>& installed) {
  if (!installed) return false;
  auto installed_version = read_release_version(*installed);
  // An equal version is not below, so the installed release can be installed again.
  return installed_version && compare_release_versions(version, *installed_version) == std::strong_ordering::less;
}

// The digest form the release tool writes: SHA-512 in padded standard Base64.
bool is_sha512_digest(std::string_view digest) {
  constexpr std::size_t sha512_bytes = 64;
  auto decoded = util::decode_base64(digest);
  // The decoded length tells the digests apart: SHA-512 has 64 bytes (88 characters in padded
  // Base64), MD5 only 16.
  return decoded && decoded->size() == sha512_bytes;
}

Result<> check_signed_feed(const Config& config, const FeedRules& rules) {
  auto version = read_release_version(config.version);
  if (!version) return fail(ErrorKind::feed, "its version " + util::quoted(config.version) + " is not a release version");
  if (below(*version, rules.installed.application)) {
    // installed.application holds a value here, as below() is true only when it does; the same
    // goes for installed.highest further down.
    return fail(ErrorKind::feed, "its version " + config.version + " is older than " + *rules.installed.application +
                                     ", the installed application's");
  }
  if (below(*version, rules.installed.highest)) {
    return fail(ErrorKind::feed, "its version " + config.version + " is older than " + *rules.installed.highest +
                                     ", the highest version installed with this installer");
  }
  // `expires` is optional: a feed without one passes at any time, but one that is present must be
  // readable.
  if (config.expires) {
    auto expiry = read_utc_time(*config.expires);
    if (!expiry)
      return fail(ErrorKind::feed, "its expiry " + util::quoted(*config.expires) + " is not a UTC time (YYYY-MM-DDTHH:MM:SSZ)");
    auto now = rules.clock();
    // The expiry second itself already counts as expired: with 23:59:59 a feed passes at
    // 23:59:58.9 and is refused from 23:59:59.0 on.
    if (now >= *expiry) {
      return fail(ErrorKind::feed, "it expired at " + *config.expires + "; this computer's clock says " + utc_time_text(now));
    }
  }
  // Refuses whatever the version is. Standing after the version and expiry tests, it lets their
  // more specific reasons be reported first.
  if (rules.installed.unreadable_record) {
    return fail(ErrorKind::feed, "the record of the highest version installed with this installer cannot be read (" +
                                     *rules.installed.unreadable_record + "), so no version can be shown not to be older");
  }
  // The release tool writes appId into every feed it signs: a signed feed without one may
  // be any product's.
  if (!config.appId) {
    return fail(ErrorKind::feed, "it names no appId; a signed feed must name " + util::quoted(rules.product_identifier));
  }
  if (*config.appId != rules.product_identifier) {
    return fail(ErrorKind::feed, "it is the feed of " + util::quoted(*config.appId) + ", not of " +
                                     util::quoted(rules.product_identifier) + ", the product of this installer");
  }
  // A signature vouches for the files only through their digests, and an MD5 can be matched
  // by another file made for the purpose: a signed feed names SHA-512 for each.
  for (const Component& component : config.componments) {
    // The archive is named by its URL, since its role "installer" is appended by the reader and
    // does not occur in the feed's own text.
    std::string what = component.role == "installer" ? "the product archive " + component.url : "the component " + component.role;
    if (component.md5.empty()) return fail(ErrorKind::feed, what + " has no digest");
    // Despite its name, the field `md5` carries a digest of either kind.
    if (!is_sha512_digest(component.md5))
      return fail(ErrorKind::feed, what + " has no SHA-512 digest (a signed feed may not name MD5)");
  }
  return {};
}

}  // namespace

// `installed` and `release_version` stay empty, so the version comparisons pass until the caller
// fills them in.
FeedRules FeedRules::of_this_installer() {
  FeedRules rules;
  rules.machine = platform::this_machine();
  rules.product_identifier = std::string(settings::product_identifier);
  return rules;
}

std::optional<std::chrono::sys_seconds> read_utc_time(std::string_view text) {
  // 2027-01-31T23:59:59Z
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' || text[16] != ':' ||
      text[19] != 'Z') {
    return std::nullopt;
  }
  auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  // Has to precede the dereferences below; a sign or a letter in any field ends up here.
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // ok() knows the calendar: 2027-02-29 is refused, 2028-02-29 accepted. A leap second written as
  // :60 is refused too.
  if (!date.ok() || *hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) + std::chrono::seconds(*second);
}

std::string utc_time_text(std::chrono::system_clock::time_point time) {
  // floor rounds towards the past even before 1970, which keeps the time of day from going
  // negative: one second before the epoch becomes 1969-12-31T23:59:59Z. Fractions of a second are
  // dropped.
  auto seconds = std::chrono::floor<std::chrono::seconds>(time);
  auto day = std::chrono::floor<std::chrono::days>(seconds);
  std::chrono::year_month_day date(day);
  std::chrono::hh_mm_ss clock(seconds - day);
  char text[32];
  std::snprintf(text, sizeof(text), "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()));
  return text;
}

Result<> check_feed(const Config& config, const FeedRules& rules, bool signed_feeds, std::string_view location) {
  if (signed_feeds) return check_signed_feed(config, rules);
  auto version = read_release_version(config.version);
  // Without signed feeds an unreadable version passes silently, and the highest recorded version,
  // the expiry, the appId and the digests are not looked at.
  if (version && below(*version, rules.installed.application)) {
    logging::parser().warn(
        "feed {} is of version {}, older than {}, the installed application's; installing it as the vendor published it",
        location, config.version, *rules.installed.application);
  }
  return {};
}

Result<> check_same_release(const Config& config, const FeedRules& rules, bool signed_feeds) {
  // Identical text is enough, even if it cannot be read as a version.
  if (!signed_feeds || !rules.release_version || config.version == *rules.release_version) return {};
  auto version = read_release_version(config.version);
  auto release = read_release_version(*rules.release_version);
  // Texts that differ still match when both can be read and compare equal; if either cannot be
  // read, the feed is refused.
  if (version && release && compare_release_versions(*version, *release) == std::strong_ordering::equal) return {};
  return fail(ErrorKind::feed,
              "it is of version " + config.version + ", not " + *rules.release_version + ", the release being installed");
}

}  // namespace loftwise::parser

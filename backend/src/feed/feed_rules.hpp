#pragma once
// What a feed may say, beyond being well formed. A signature proves that the vendor wrote a
// feed, not that it is the feed meant for this installation now: a validly signed feed of an
// old release, of another product, or one the vendor has let expire could be served again
// by whoever can serve a feed. A build with public keys therefore refuses a feed that would
// roll the product back, that has expired, that names another product, or that leaves an
// archive unchecked; a refused feed counts as one that could not be read.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "feed/feed.hpp"
#include "platform/portable_machine.hpp"
#include "util/error.hpp"

namespace loftwise::parser {

// Versions of the product already on this machine; either may be unknown.
struct InstalledVersions {
  std::optional<std::string> application;  // the installed application's CFBundleShortVersionString
  std::optional<std::string> highest;      // the highest version this user installed with this installer
  // Why the record of that highest version cannot be read, when it is there but damaged: no
  // feed can then be shown to be at or above it (with keys).
  std::optional<std::string> unreadable_record;
};

struct FeedRules {
  platform::Machine machine;            // picks the product archive
  InstalledVersions installed;          // no feed below these (with keys)
  std::string product_identifier;       // the only appId a feed may name (with keys)
  // Set for the alternate lookup of a fresh digest: only a feed of the release being
  // installed may give one (with keys), so that digests of two releases never mix.
  std::optional<std::string> release_version;
  std::function<std::chrono::system_clock::time_point()> clock = [] { return std::chrono::system_clock::now(); };

  // This machine, this build's product identifier, the system clock; nothing installed.
  static FeedRules of_this_installer();
};

// "YYYY-MM-DDTHH:MM:SSZ", the one form the release tool writes; nothing for anything else,
// including dates that do not exist.
std::optional<std::chrono::sys_seconds> read_utc_time(std::string_view text);
std::string utc_time_text(std::chrono::system_clock::time_point time);

// Whether a read feed (installer component appended) may be installed: the reason it may
// not, otherwise nothing. With `signed_feeds` (a build with public keys): a version that is
// no release version or is below an installed one (any version, while the record of the
// highest installed one cannot be read), an `expires` in the past or unreadable, a missing
// `appId` or one other than the product's, or a file or component without a SHA-512 digest
// (an MD5, told by its length, is refused too). Without: a version below the installed
// application's passes with a Warn line, as the vendor may roll back on purpose.
Result<> check_feed(const Config& config, const FeedRules& rules, bool signed_feeds, std::string_view location);

// Whether the feed's version is the release being installed, for a fresh digest (with
// keys; without, every feed may give one). The reason when it is not.
Result<> check_same_release(const Config& config, const FeedRules& rules, bool signed_feeds);

}  // namespace loftwise::parser

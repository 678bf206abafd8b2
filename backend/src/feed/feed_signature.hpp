#pragma once
// Which feeds the installer trusts. A build that carries public keys (the build setting
// LOFTWISE_FEED_PUBLIC_KEY) reads a feed only together with its detached signature at the
// feed's location plus ".sig": Base64 of the Ed25519 signature of the feed's bytes exactly as
// served, before any charset decoding. The digests inside a verified feed then vouch for
// every archive. A build without keys reads feeds as they come and says so once per run.
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/ed25519.hpp"
#include "util/error.hpp"

namespace loftwise::parser {

// Where the signature of the feed at `feed_location` is published: ".sig" after the path,
// before any query ("…/latest-mac.yml?token=abc" has "…/latest-mac.yml.sig?token=abc").
std::string signature_location(std::string_view feed_location);

// What came back from the signature's location.
struct SignatureAnswer {
  long status = 0;
  Result<std::string> body;  // the client's error when the body broke off
};

class FeedTrust {
 public:
  // From the text of the key setting: empty for a build that checks nothing; otherwise one
  // or two keys. A setting that cannot be read refuses every feed rather than none.
  explicit FeedTrust(std::string_view key_setting);

  bool checks_signatures() const { return checks_; }

  // Whether the signature accepts exactly `feed_bytes`; nothing (the answer is missing) when
  // the signature's location could not be reached. The error says why the feed is refused.
  Result<> check(std::string_view feed_bytes, std::string_view signature_location,
                 const std::optional<SignatureAnswer>& answer) const;

  // Logs the Warn line of a build that checks nothing, the first time it is called on this
  // object; the process's object lives as long as the run.
  void warn_once_when_unchecked() const;

 private:
  bool checks_ = false;
  Result<std::vector<util::Ed25519PublicKey>> keys_;
  mutable std::once_flag warned_;
};

// The trust of this process: the build setting's, unless a test put another in its place.
std::shared_ptr<const FeedTrust> feed_trust();

// Replaces the process's trust (tests); nullptr returns to the build setting's.
void use_feed_trust(std::shared_ptr<const FeedTrust> trust);

}  // namespace loftwise::parser

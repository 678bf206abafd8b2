/*
 * Checks a feed's bytes against a detached signature and holds the trust, meaning the set of
 * public keys, that the whole process uses. The caller derives the signature's address with
 * signature_location, fetches it, and passes the answer to the check of the object that feed_trust
 * returns. That object is built once from the build settings unless use_feed_trust has put another
 * in its place.
 */
#include "feed/feed_signature.hpp"

#include "util/build_settings.hpp"
#include "util/logging.hpp"

namespace loftwise::parser {

// For example, "feed.yml?t=1" becomes "feed.yml.sig?t=1".
std::string signature_location(std::string_view feed_location) {
  // The signature sits beside the feed's file: ".sig" ends the path, and whatever query the
  // feed's address carries (an access token) is asked for again with it.
  auto path_end = feed_location.find_first_of("?#");
  if (path_end == std::string_view::npos) return std::string(feed_location) + ".sig";
  return std::string(feed_location.substr(0, path_end)) + ".sig" + std::string(feed_location.substr(path_end));
}

// A setting of nothing but commas and white space turns checking off. Any other text turns it on,
// even if no key can be read from it; check then fails for every feed instead of letting it
// through.
FeedTrust::FeedTrust(std::string_view key_setting)
    : checks_(key_setting.find_first_not_of(", \t\r\n") != std::string_view::npos), keys_(util::read_public_keys(key_setting)) {}

Result<> FeedTrust::check(std::string_view feed_bytes, std::string_view signature_location,
                          const std::optional<SignatureAnswer>& answer) const {
  if (!checks_) return {};
  if (!keys_) return fail(ErrorKind::signature, "the public key built into this installer is unusable: " + keys_.error().message);
  const std::string where(signature_location);
  if (!answer) return fail(ErrorKind::signature, "no signature could be fetched from " + where);
  // A missing file usually comes back as an error page; say so rather than "not Base64".
  if (answer->status < 200 || answer->status > 299) {
    return fail(ErrorKind::signature, "no signature at " + where + " (status " + std::to_string(answer->status) + ")");
  }
  if (!answer->body)
    return fail(ErrorKind::signature, "the signature at " + where + " broke off: " + answer->body.error().message);
  if (answer->body->find_first_not_of(" \t\r\n") == std::string::npos)
    return fail(ErrorKind::signature, "the signature at " + where + " is empty");
  auto signature = util::read_signature(*answer->body);
  // The reader's error text completes this sentence, so it must be worded to follow "is".
  if (!signature) return fail(ErrorKind::signature, "the signature at " + where + " is " + signature.error().message);
  // One matching key is enough, so a feed signed under any of several built-in keys passes.
  for (const util::Ed25519PublicKey& key : *keys_) {
    if (util::verify_ed25519(feed_bytes, *signature, key)) return {};
  }
  return fail(ErrorKind::signature, "the signature at " + where + " does not match the feed under the public key" +
                                        (keys_->size() > 1 ? "s" : "") + " built into this installer");
}

void FeedTrust::warn_once_when_unchecked() const {
  if (checks_) return;
  std::call_once(warned_, [] {
    logging::parser().warn(
        "release feeds are not signature-checked: this installer was built without a public key (LOFTWISE_FEED_PUBLIC_KEY)");
  });
}

namespace {

std::mutex trust_lock;
// Null means that nothing replaces the built-in trust. Hold trust_lock while using the returned
// reference.
std::shared_ptr<const FeedTrust>& replaced_trust() {
  static std::shared_ptr<const FeedTrust> trust;
  return trust;
}

}  // namespace

std::shared_ptr<const FeedTrust> feed_trust() {
  static const auto built_in = std::make_shared<const FeedTrust>(settings::feed_public_keys);
  std::lock_guard guard(trust_lock);
  // Returns a shared copy, so a caller's trust stays alive even if it is replaced during a check.
  return replaced_trust() ? replaced_trust() : built_in;
}

// Passing null brings the built-in trust back.
void use_feed_trust(std::shared_ptr<const FeedTrust> trust) {
  std::lock_guard guard(trust_lock);
  replaced_trust() = std::move(trust);
}

}  // namespace loftwise::parser

#pragma once
// Turns a feed location into a retrieved Config: fetched with one immediate retry, with an
// alternate location as fall-back, read strictly, every location made absolute, the product
// archive appended as the component "installer", and the result cached per location.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "feed/feed.hpp"
#include "feed/feed_rules.hpp"
#include "platform/platform.hpp"
#include "util/error.hpp"

namespace loftwise::parser {

// A response whose head arrived; the body may still have broken off, and then `body` holds
// the client's error.
struct FeedResponse {
  net::HttpResponseHead head;
  Result<std::string> body;
};

// A feed is a few kilobytes; a body beyond this is no feed.
inline constexpr std::size_t largest_feed_bytes = 16 * 1024 * 1024;

// Two attempts, one right after the other; any status counts as an answer. Each failed
// attempt logs "{n} / 2, get {location} error {text}". After two failures, the second's
// error, done in "get {location}". A body over largest_feed_bytes is not read further and
// fails with a text saying so.
Result<FeedResponse> get_url_response(const net::HttpClient& client, std::string_view location);

// Whether falling back from `primary` to `alternate` would take an https feed to plain http,
// where anyone on the network could answer in the vendor's place. Such an alternate is
// never used: neither for the feed nor for a fresh digest.
bool falls_back_to_plain_http(std::string_view primary, std::string_view alternate);

// The page's message key for a run that found a sign-in page (a hotel's, an airport's) where
// the feed should be.
inline constexpr std::string_view sign_in_page_message =
    "This network needs you to sign in. Open a web page to sign in, then Retry";

// Whether an answer to a feed request is a web page: a text/html Content-Type, or a body that
// begins with "<!DOCTYPE" or "<html" (in any case, after white space). A network that wants
// its users to sign in answers every address with such a page.
bool is_sign_in_page(const std::optional<std::string>& content_type, std::string_view body);

// Fetches the primary location, or the alternate (when not empty, and not plain http behind
// an https primary: logged as "alternate feed {alternate} not used: ...") if the primary
// cannot be reached or is refused: in a build with public keys, for a missing or wrong signature or by
// `rules` (feed_rules.hpp), each refusal logged as "feed {location} refused: {reason}".
// Reads it (as UTF-8 with public keys: the signed bytes have one reading, whatever an
// unsigned Content-Type says), makes every location absolute against the primary (or the
// alternate when the primary is no absolute URL), appends the product archive for
// `rules.machine` as the installer component and caches a copy under the primary location.
// An answer that is a web page (is_sign_in_page) with a success status or 511 (Network
// Authentication Required) counts as no answer: the next location is tried. Fails with "get yml info failure" (kind feed) when
// neither answers or is accepted, caused by each location's failure in the order tried, or in its place with sign_in_page_message
// (kind sign_in_page) when a location answered with a web page, else with net::proxy_sign_in_message (kind proxy_sign_in) when a
// proxy asked for a sign-in; otherwise with the body's, the reader's, the choice's or the resolution's error, the reader's caused
// by the answer's status when it was no success.
Result<Config> parse_yml(const net::HttpClient& client, std::string_view primary, std::string_view alternate,
                         const FeedRules& rules = FeedRules::of_this_installer());

// Reads a fetched feed document: decodes the body (byte-order mark, then the Content-Type's
// charset when one is given, then UTF-8), reads it strictly, makes every location absolute
// against `base` and appends the product archive for `machine` as the component
// "installer", logging the choice. When no file suits the machine, an Error line names the
// machine and what the feed offers, and the error is no_build_for_machine_message. No
// network, no cache.
Result<Config> read_feed_document(std::string_view body, std::optional<std::string_view> content_type, std::string_view base,
                                  const platform::Machine& machine = platform::this_machine());

// An "http..." location that is an absolute URL stays as written; anything else, after
// dropping one leading "/", is resolved like a link on a page at `base`, so "/a.zip" and
// "a.zip" both land in the feed's folder and "//host/a.zip" on another host. Fails for a
// result that is not an http or https address.
Result<std::string> convert_to_absolute_url(std::string_view base, std::string_view location);

// The process-wide cache of retrieved feeds by location (compared byte for byte). Copies go
// in and out; the lock is held only for one look-up or one insertion.
class ConfigCache {
 public:
  std::optional<Config> find(std::string_view location) const;
  void insert(const std::string& location, const Config& config);

 private:
  mutable std::mutex lock_;
  std::map<std::string, Config, std::less<>> entries_;
};

ConfigCache& CONFIG_MAP();

// A copy of the cached Config of `location`, if one was retrieved in this process.
std::optional<Config> get_config_from_map(std::string_view location);

// The first component with exactly `role` in the feed at `location`, from the cache or,
// when not cached yet, fetched (without alternate) under `rules`. "not found" when the feed
// lacks it; refused, with a "feed ... refused" line, when in a build with public keys the
// feed is not of `rules.release_version`.
Result<Component> get_alternate_component(const net::HttpClient& client, std::string_view location, std::string_view role,
                                          const FeedRules& rules = FeedRules::of_this_installer());

}  // namespace loftwise::parser

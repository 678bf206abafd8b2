// The masking of secrets in addresses, on texts as the log, error texts, proxy values and
// the command line's cause lines hold them. Where the masking reaches each output is tested
// with that output (logging_test, http_client_test, report_test, e2e/test_cli.sh).
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "util/address_mask.hpp"

namespace loftwise::util {
namespace {

struct Case {
  std::string_view text;
  std::string_view masked;
};

void expect_masked(std::span<const Case> cases) {
  for (const auto& each : cases) {
    std::string once = mask_address_secrets(each.text);
    EXPECT_EQ(once, each.masked) << each.text;
    // Errors are masked when made and again where they are logged or printed.
    EXPECT_EQ(mask_address_secrets(once), once) << each.text;
    // The log passes on the lines this says hold nothing, unmasked.
    if (once != each.text) {
      EXPECT_TRUE(may_hold_address_secrets(each.text)) << each.text;
    }
  }
}

TEST(AddressMask, UserInformationIsHiddenWhole) {
  const Case cases[] = {
      {"get http://bob:s3cret@127.0.0.1:8765/latest-mac.yml error HTTP status 404",
       "get http://***@127.0.0.1:8765/latest-mac.yml error HTTP status 404"},
      // A token as the user, without a password; an empty user; an empty user information.
      {"https://ghp_T0KEN@github.example/org/repo/latest-mac.yml", "https://***@github.example/org/repo/latest-mac.yml"},
      {"https://:s3cret@host/", "https://***@host/"},
      {"https://@host/", "https://***@host/"},
      {"https://bob@host:8443/path", "https://***@host:8443/path"},
      // Passwords typed raw, with what would end a well-formed authority early.
      {"https://user:pa#ss@host/feed.yml", "https://***@host/feed.yml"},
      {"https://user:p?w@host/feed.yml", "https://***@host/feed.yml"},
      {"https://user:p@w@host/feed.yml", "https://***@host/feed.yml"},
      {"https://user:a/b@host/feed.yml", "https://***@host/feed.yml"},
      {"http://user:a/b?c#d@e@proxy:3128/", "http://***@proxy:3128/"},
      // A user name that is an e-mail address, with a raw "#" in the password.
      {"http://bob@corp.example:pa#ss@proxy:3128", "http://***@proxy:3128"},
      // An "@" further on is taken for the end of a password when a ":" comes first, a
      // port's included: too much hidden rather than a password shown.
      {"http://proxy:3128/a:b@c", "http://***@c"},
      // Without a ":" before the path, an "@" in the path or query is no user information.
      {"https://cdn.example/icons/app@2x.png", "https://cdn.example/icons/app@2x.png"},
      {"https://h/track?email=bob@example.com", "https://h/track?email=***"},
      // No user information at all: host, port and path stay.
      {"http://[::1]:8080/latest-mac.yml", "http://[::1]:8080/latest-mac.yml"},
      {"file:///home/bob/a@b/x", "file:///home/bob/a@b/x"},
  };
  expect_masked(cases);
}

TEST(AddressMask, QueryValuesValuelessParametersAndFragmentsAreHidden) {
  const Case cases[] = {
      {"start get feed info from https://cdn.example/feed.yml?token=abc&channel=beta",
       "start get feed info from https://cdn.example/feed.yml?token=***&channel=***"},
      {"https://cdn.example/a.zip?SIGNEDSECRET&t=2.0", "https://cdn.example/a.zip?***&t=2.0"},
      {"https://bob@host:8443/path?flag&empty=&&", "https://***@host:8443/path?***&empty=&&"},
      {"https://h/callback#access_token=abc&type=bearer", "https://h/callback#***"},
      {"https://u:p@cdn.example/a.zip?sig=x#part", "https://***@cdn.example/a.zip?sig=***#***"},
      {"https://h/p?#", "https://h/p?#"},
      // The installer's own parameters stay, also after an address's own query.
      {"url: https://cdn.example/a.zip?t=2.0 md5: x", "url: https://cdn.example/a.zip?t=2.0 md5: x"},
      {"https://cdn.example/a.zip?Signature=xyz&Expires=1?t=2.0", "https://cdn.example/a.zip?Signature=***&Expires=***?t=2.0"},
      {"postStateToTracker https://t.example/track?key=k1?state=Parsing&nocache=1700000000000",
       "postStateToTracker https://t.example/track?key=***?state=Parsing&nocache=1700000000000"},
      // Only as their own names with a value: "t" alone or "T=" may be anybody's.
      {"https://h/a.zip?t&T=1&tt=2", "https://h/a.zip?***&T=***&tt=***"},
  };
  expect_masked(cases);
}

// Proxy values as the environment gives them: with or without a scheme.
TEST(AddressMask, ProxyValuesWithAndWithoutScheme) {
  const Case cases[] = {
      {"http://user:s3cret@proxy:3128", "http://***@proxy:3128"},
      {"user:s3cret@proxy:3128", "***@proxy:3128"},
      {"ghp_T0KEN@proxy:3128", "***@proxy:3128"},
      {"ghp_T0KEN@proxy", "***@proxy"},
      {"socks5://a:b:c@proxy", "socks5://***@proxy"},
      {"user:se/cret@proxy:3128", "***@proxy:3128"},
      {"user:se#cret@proxy:3128", "***@proxy:3128"},
      {"user:se?cret@proxy:3128/", "***@proxy:3128/"},
      {"HTTPS://user:se#cret@proxy", "HTTPS://***@proxy"},
      {"http://proxy:3128", "http://proxy:3128"},
      {"proxy:3128", "proxy:3128"},
      {"", ""},
  };
  expect_masked(cases);
}

TEST(AddressMask, TextAroundAndBetweenAddressesStays) {
  const Case cases[] = {
      {"use http proxy: user:s3cret@proxy:3128", "use http proxy: ***@proxy:3128"},
      {"invalid proxy address user:s3cret@:3128: Port number was not a decimal number between 0 and 65535",
       "invalid proxy address ***@:3128: Port number was not a decimal number between 0 and 65535"},
      {"from https://a:b@h1/x?k=v to https://h2/y#frag then u:p@h3 and HTTP://c@h4/?x=1&y",
       "from https://***@h1/x?k=*** to https://h2/y#*** then ***@h3 and HTTP://***@h4/?x=***&***"},
      {R"(to "https://h/f?k=v", from 'HTTP://a:b@h2/?x=1&y' <ftp://c@h3/>)",
       R"(to "https://h/f?k=***", from 'HTTP://***@h2/?x=***&***' <ftp://***@h3/>)"},
      {"download installer from\thttps://ghp_T0KEN@h/a.zip\n", "download installer from\thttps://***@h/a.zip\n"},
      // No address: words with "://" that have no scheme, times, paths with an "@".
      {"no address: a://, ://x, 3://y", "no address: a://, ://x, 3://y"},
      {"ratio 2:1 at 10:00", "ratio 2:1 at 10:00"},
      {R"(log path is "/home/bob/.local/state/x/icon@2x.png")", R"(log path is "/home/bob/.local/state/x/icon@2x.png")"},
      {"installer-cache/icon@2x.png", "installer-cache/icon@2x.png"},
      // A word with "@" before its first "/" reads as user information: an e-mail address
      // is hidden too.
      {"write to bob@example.com", "write to ***@example.com"},
  };
  expect_masked(cases);
}

}  // namespace
}  // namespace loftwise::util

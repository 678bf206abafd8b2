// The URL layer against the Web Platform Tests cases that browsers are held to, plus the
// resolutions the feed reader relies on.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <set>

#include <nlohmann/json.hpp>

#include "net/url.hpp"

namespace loftwise::util {
namespace {

nlohmann::json load_web_platform_cases() {
  std::ifstream file(std::string(LOFTWISE_TEST_DATA_DIR) + "/urltestdata.json");
  if (!file) throw std::runtime_error("urltestdata.json not found under " LOFTWISE_TEST_DATA_DIR);
  return nlohmann::json::parse(file);
}

// Compares one case with the parser's result; gives the first difference, or "" when equal.
std::string difference(const nlohmann::json& expected, const Result<net::Url>& parsed) {
  if (expected.value("failure", false)) return parsed ? "parsed as " + parsed->href() + " but should fail" : "";
  if (!parsed) return "failed: " + parsed.error().message;
  const net::Url& url = *parsed;
  std::string port = url.port ? std::to_string(*url.port) : "";
  const std::pair<const char*, std::string> parts[] = {{"href", url.href()},
                                                       {"protocol", url.protocol()},
                                                       {"username", url.username},
                                                       {"password", url.password},
                                                       {"host", url.host_with_port()},
                                                       {"hostname", url.hostname()},
                                                       {"port", port},
                                                       {"pathname", url.pathname()},
                                                       {"search", url.search()},
                                                       {"hash", url.hash()}};
  for (const auto& [name, actual] : parts) {
    if (expected.contains(name) && expected[name].get<std::string>() != actual) {
      return std::string(name) + " is \"" + actual + "\", expected \"" + expected[name].get<std::string>() + "\"";
    }
  }
  return "";
}

bool has_http_base(const nlohmann::json& entry) {
  if (!entry.is_object() || !entry.contains("base") || !entry["base"].is_string()) return false;
  std::string base = entry["base"];
  return base.starts_with("http:") || base.starts_with("https:");
}

// Cases of the web platform suite with an http: or https: base: the relative references
// our feeds can hold. Every one must pass; a case that is allowed to fail would be listed
// here with its reason, and the list is checked exactly so that it cannot go stale.
TEST(UrlWebPlatformCases, EveryCaseWithAnHttpBasePasses) {
  const std::set<std::string> known_failures = {};
  auto cases = load_web_platform_cases();
  int total = 0, passed = 0;
  std::set<std::string> failing;
  for (const auto& entry : cases) {
    if (!has_http_base(entry)) continue;
    ++total;
    std::string input = entry["input"];
    auto base = net::parse_url(entry["base"].get<std::string>());
    ASSERT_TRUE(base.has_value()) << entry["base"];
    std::string problem = difference(entry, net::parse_url(input, &*base));
    if (problem.empty()) {
      ++passed;
    } else {
      failing.insert(input);
      if (!known_failures.contains(input))
        ADD_FAILURE() << nlohmann::json(input).dump() << " against " << entry["base"] << ": " << problem;
    }
  }
  std::cout << "URL cases passed: " << passed << " of " << total << "\n";
  EXPECT_EQ(total, 199);
  EXPECT_EQ(failing, known_failures);
}

// The rest of the suite (no base, or non-http bases: file:, opaque and other schemes) is
// beyond what the installer needs, but the parser follows the same rules there too, with
// one known difference: libidn2 applies the IDNA2008 code point rules on top of the UTS 46
// mapping, so it refuses symbols such as U+2603 that browsers turn into "xn--n3h".
TEST(UrlWebPlatformCases, CasesWithOtherBasesPass) {
  const std::set<std::string> known_failures = {"ftp://%e2%98%83", "https://%e2%98%83"};
  auto cases = load_web_platform_cases();
  int total = 0, passed = 0;
  std::set<std::string> failing;
  for (const auto& entry : cases) {
    if (!entry.is_object() || has_http_base(entry)) continue;
    ++total;
    std::optional<net::Url> base;
    if (entry["base"].is_string()) {
      auto parsed_base = net::parse_url(entry["base"].get<std::string>());
      ASSERT_TRUE(parsed_base.has_value()) << entry["base"];
      base = *parsed_base;
    }
    std::string input = entry["input"];
    std::string problem = difference(entry, net::parse_url(input, base ? &*base : nullptr));
    if (problem.empty()) {
      ++passed;
    } else {
      failing.insert(input);
      if (!known_failures.contains(input))
        ADD_FAILURE() << nlohmann::json(input).dump() << " against " << entry["base"] << ": " << problem;
    }
  }
  std::cout << "URL cases with other bases passed: " << passed << " of " << total << "\n";
  EXPECT_EQ(failing, known_failures);
}

TEST(UrlResolution, FeedRelativeLocations) {
  const std::string feed = "https://cdn.example.com/apps/demo/latest-mac.yml";
  struct Case {
    std::string reference;
    std::string expected;
  } cases[] = {
      {"Demo-2.1.7.zip", "https://cdn.example.com/apps/demo/Demo-2.1.7.zip"},
      {"./sub/Demo.zip", "https://cdn.example.com/apps/demo/sub/Demo.zip"},
      {"../Demo.zip", "https://cdn.example.com/apps/Demo.zip"},
      {"../../../../Demo.zip", "https://cdn.example.com/Demo.zip"},
      {"%2e%2E/Demo.zip", "https://cdn.example.com/apps/Demo.zip"},
      {".%2e/x/%2E/Demo.zip", "https://cdn.example.com/apps/x/Demo.zip"},
      {"/root.zip", "https://cdn.example.com/root.zip"},
      {"//mirror.example.net/d.zip", "https://mirror.example.net/d.zip"},
      {"", "https://cdn.example.com/apps/demo/latest-mac.yml"},
      {"HTTPS://CDN.Example.COM:443/A.zip", "https://cdn.example.com/A.zip"},
      {"http://cdn.example.com:80/a", "http://cdn.example.com/a"},
      {"http://cdn.example.com:8080/a", "http://cdn.example.com:8080/a"},
      {"  \tsub\\dir\n/a b.zip?x=1 2#frag ", "https://cdn.example.com/apps/demo/sub/dir/a%20b.zip?x=1%202#frag"},
      {"?t=2.1.7", "https://cdn.example.com/apps/demo/latest-mac.yml?t=2.1.7"},
      {"Demo%20Setup.zip", "https://cdn.example.com/apps/demo/Demo%20Setup.zip"},
      {"Démo.zip", "https://cdn.example.com/apps/demo/D%C3%A9mo.zip"},
      {"https://bücher.example/x", "https://xn--bcher-kva.example/x"},
      {"https://[0:0::1]:8443/x", "https://[::1]:8443/x"},
      {"https://0x7f.1/x", "https://127.0.0.1/x"},
      {"https://user:p@ss@host/x", "https://user:p%40ss@host/x"},
  };
  for (const auto& test : cases) {
    auto resolved = net::resolve_url(feed, test.reference);
    ASSERT_TRUE(resolved.has_value()) << test.reference << ": " << resolved.error().message;
    EXPECT_EQ(*resolved, test.expected) << test.reference;
  }
}

TEST(UrlResolution, TheEmptyReferenceDropsTheBaseFragment) {
  EXPECT_EQ(net::resolve_url("http://example.org/a/b?q#frag", "").value(), "http://example.org/a/b?q");
  EXPECT_EQ(net::resolve_url("http://example.org/a/b?q#frag", "#other").value(), "http://example.org/a/b?q#other");
}

TEST(UrlResolution, FailuresAreErrorsWithAReason) {
  struct Case {
    std::string base, reference;
  } cases[] = {
      {"not a url", "x.zip"},                 // base is not absolute
      {"", "x.zip"},                          // no base at all
      {"https://example.org/", "https://exa mple.org/"},  // space in host
      {"https://example.org/", "https://example.org:99999/"},
      {"https://example.org/", "https://[::1/"},
      {"https://example.org/", "https://256.1.1.1/"},
      {"https://example.org/", "//"},         // empty host
      {"https://example.org/", "https://user@/"},
  };
  for (const auto& test : cases) {
    auto resolved = net::resolve_url(test.base, test.reference);
    ASSERT_FALSE(resolved.has_value()) << test.base << " + " << test.reference << " gave " << *resolved;
    EXPECT_TRUE(resolved.error().message.starts_with("invalid URL: ")) << resolved.error().message;
  }
}

}  // namespace
}  // namespace loftwise::util

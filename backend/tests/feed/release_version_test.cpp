// Version order: what the release tool and a keyed installer decide "older" by.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "feed/release_version.hpp"

namespace loftwise::parser {
namespace {

// Reads two version texts and returns how they compare, which the tests use on ascending chains
// and on pairs that must be equal; a last test lists texts that must not read at all. A text that
// fails to read is reported here with both sides named.
std::strong_ordering order(const std::string& left, const std::string& right) {
  auto l = read_release_version(left);
  auto r = read_release_version(right);
  EXPECT_TRUE(l && r) << left << " or " << right << " did not read";
  return compare_release_versions(*l, *r);
}

TEST(ReleaseVersion, AscendingChainsCompareInOrder) {
  // Each list is strictly ascending; every pair within it is checked both ways.
  const std::vector<std::vector<std::string>> chains = {
      {"2.9.3-alpha", "2.9.3-beta.1", "2.9.3-beta.2", "2.9.3-beta.10", "2.9.3", "2.10.0", "10.0"},
      {"1.0.0-1", "1.0.0-2", "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-rc.1", "1.0.0"},
      {"0.9", "1", "1.0.1", "1.1", "1.10"},
      {"18446744073709551614", "18446744073709551615"},
  };
  for (const auto& chain : chains) {
    for (std::size_t i = 0; i < chain.size(); ++i) {
      for (std::size_t j = i + 1; j < chain.size(); ++j) {
        EXPECT_EQ(order(chain[i], chain[j]), std::strong_ordering::less) << chain[i] << " < " << chain[j];
        EXPECT_EQ(order(chain[j], chain[i]), std::strong_ordering::greater) << chain[j] << " > " << chain[i];
      }
    }
  }
}

TEST(ReleaseVersion, EqualVersions) {
  // Missing trailing parts count as zero, text after a plus is ignored, and leading zeros do not
  // matter.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"3.2", "3.2.0"}, {"3", "3.0.0.0"}, {"1.0.0+build.7", "1.0.0"}, {"1.0.0-beta.01", "1.0.0-beta.1"}, {"02.1", "2.1"}};
  for (const auto& [left, right] : cases) EXPECT_EQ(order(left, right), std::strong_ordering::equal) << left << " = " << right;
}

TEST(ReleaseVersion, TextsThatAreNoVersion) {
  // 18446744073709551616 is one past the 64-bit range and must be refused, not wrapped to 0.
  for (std::string text : {"", "v1.0", "1..0", "1.", ".1", "1.0-", "1.0-beta..1", "1.0+", "-1.0", "+1", "1.0 ", " 1.0", "1.x",
                           "1.0-beta_1", "18446744073709551616", "1,0"})
    EXPECT_FALSE(read_release_version(text).has_value()) << '"' << text << '"';
}

}  // namespace
}  // namespace loftwise::parser

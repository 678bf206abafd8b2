#pragma once
// Release versions as vendors write them in feeds and bundles ("3.2", "2.10.0",
// "2.9.3-beta.2+build.7"), and their order: the release tool refuses to publish an older
// version, and a keyed installer refuses to install one.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::parser {

struct ReleaseVersion {
  std::vector<std::uint64_t> numbers;   // "2.10.0" is {2, 10, 0}
  std::vector<std::string> prerelease;  // "beta.2" is {"beta", "2"}; empty for a release
};

// Dot-separated non-negative numbers, then optionally "-" and a pre-release of dot-separated
// identifiers (letters, digits, "-"), then optionally "+" and build metadata, which plays no
// part in the order. Anything else (an empty part, a sign, a leading "v", blanks) reads as
// no version at all.
std::optional<ReleaseVersion> read_release_version(std::string_view text);

// Numbers compare as numbers, missing parts counting as 0 (3.2 equals 3.2.0). A pre-release
// comes before its release; pre-release identifiers compare one by one, numeric ones as
// numbers and below any alphanumeric one, and a shorter list first when all else is equal
// (2.9.3-alpha < 2.9.3-beta.1 < 2.9.3-beta.2 < 2.9.3 < 2.10.0).
std::strong_ordering compare_release_versions(const ReleaseVersion& left, const ReleaseVersion& right);

}  // namespace loftwise::parser

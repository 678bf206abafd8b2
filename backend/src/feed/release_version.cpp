/*
 * Reads version texts into numbers and pre-release identifiers, and orders two such values.
 * Reading peels the text from the right: build metadata is checked and dropped, the pre-release is
 * stored, and what remains must be numbers. Comparing goes the other way, numbers first and
 * pre-release only on a tie. One bad part makes the whole text unreadable.
 */
#include "feed/release_version.hpp"

#include <algorithm>
#include <charconv>

namespace loftwise::parser {
namespace {

bool is_digits(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view text) {
  return !text.empty() && std::ranges::all_of(text, [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

std::optional<std::uint64_t> read_number(std::string_view text) {
  if (!is_digits(text)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number above 64 bits is out of range here and makes the version unreadable; it never wraps
  // around.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits at every separator, keeping empty parts so that "1..2" and "1." can be refused.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    auto at = text.find(separator);
    // Without a separator this takes the whole rest, so an empty text gives one empty part, which
    // the callers refuse.
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

std::strong_ordering compare_identifiers(const std::string& left, const std::string& right) {
  bool left_numeric = is_digits(left), right_numeric = is_digits(right);
  if (left_numeric && right_numeric) {
    // Numeric identifiers may exceed 64 bits; compare them as digit strings without leading zeros.
    auto trimmed = [](const std::string& digits) {
      // All zeros trim to an empty view, so "0" equals "00" and is shorter than any other number.
      auto first = digits.find_first_not_of('0');
      return first == std::string::npos ? std::string_view{} : std::string_view(digits).substr(first);
    };
    auto left_digits = trimmed(left), right_digits = trimmed(right);
    // Without leading zeros the longer number is the larger ("10" over "9"); at equal length, text
    // order is numeric order.
    if (left_digits.size() != right_digits.size()) return left_digits.size() <=> right_digits.size();
    return left_digits.compare(right_digits) <=> 0;
  }
  if (left_numeric != right_numeric) return left_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return left.compare(right) <=> 0;
}

}  // namespace

std::optional<ReleaseVersion> read_release_version(std::string_view text) {
  // "+" is cut before "-" is sought, because metadata may hold a dash: "1.0+a-b" is a release.
  if (auto plus = text.find('+'); plus != std::string_view::npos) {
    for (auto part : split(text.substr(plus + 1), '.'))
      if (!is_identifier(part)) return std::nullopt;
    text = text.substr(0, plus);
  }
  ReleaseVersion version;
  // Only the first dash separates; later ones belong to identifiers, so "1.0-rc-1" has the single
  // identifier "rc-1".
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    for (auto part : split(text.substr(dash + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  for (auto part : split(text, '.')) {
    auto number = read_number(part);
    if (!number) return std::nullopt;
    version.numbers.push_back(*number);
  }
  return version;
}

std::strong_ordering compare_release_versions(const ReleaseVersion& left, const ReleaseVersion& right) {
  auto count = std::max(left.numbers.size(), right.numbers.size());
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t l = i < left.numbers.size() ? left.numbers[i] : 0;
    std::uint64_t r = i < right.numbers.size() ? right.numbers[i] : 0;
    if (l != r) return l <=> r;
  }
  // Must come before the size comparison at the end, where a release's empty list would count as
  // the shorter and sort first.
  if (left.prerelease.empty() || right.prerelease.empty())
    return left.prerelease.empty() <=> right.prerelease.empty();  // the release is the greater
  auto shared = std::min(left.prerelease.size(), right.prerelease.size());
  for (std::size_t i = 0; i < shared; ++i)
    if (auto order = compare_identifiers(left.prerelease[i], right.prerelease[i]); std::is_neq(order)) return order;
  return left.prerelease.size() <=> right.prerelease.size();
}

}  // namespace loftwise::parser

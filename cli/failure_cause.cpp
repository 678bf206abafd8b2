#include "failure_cause.hpp"

#include <regex>

namespace loftwise::cli {
namespace {

std::string describe(const Error& error) {
  return mask_passwords(error.context.empty() ? error.text() : error.context + " error " + error.text());
}

void add_causes(const Error& error, std::vector<std::string>& lines) {
  for (const auto& cause : error.causes()) {
    lines.push_back(describe(cause));
    add_causes(cause, lines);
  }
}

}  // namespace

std::string mask_passwords(std::string_view text) {
  // user ":" password "@" with no blank, quote, slash or further "@" inside: the userinfo
  // of an address, whether or not a scheme stands before it.
  static const std::regex userinfo(R"(([^\s'"/@:]+:)[^\s'"/@]+@)");
  return std::regex_replace(std::string(text), userinfo, "$1***@");
}

std::vector<std::string> failure_causes(const Error& failure) {
  std::vector<std::string> lines;
  // The short text is printed already; only where it happened is new.
  if (!failure.context.empty()) lines.push_back(describe(failure));
  add_causes(failure, lines);
  return lines;
}

}  // namespace loftwise::cli

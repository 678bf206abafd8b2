#include "failure_cause.hpp"

#include <regex>

namespace loftwise::cli {

std::string mask_passwords(std::string_view text) {
  // user ":" password "@" with no blank, quote, slash or further "@" inside: the userinfo
  // of an address, whether or not a scheme stands before it.
  static const std::regex userinfo(R"(([^\s'"/@:]+:)[^\s'"/@]+@)");
  return std::regex_replace(std::string(text), userinfo, "$1***@");
}

std::optional<std::string> failure_cause(const std::vector<std::string>& logged_errors, std::string_view final_message) {
  constexpr std::string_view final_line = "failed to install app: ";
  for (auto error = logged_errors.rbegin(); error != logged_errors.rend(); ++error) {
    std::string_view message = *error;
    if (message.starts_with(final_line) || message == final_message) continue;
    return mask_passwords(message);
  }
  return std::nullopt;
}

}  // namespace loftwise::cli

#include "failure_cause.hpp"

#include <algorithm>
#include <optional>
#include <regex>

namespace loftwise::cli {
namespace {

constexpr std::string_view parser_target = "loftwise::parser";

// "1 / 2, get LOCATION error REASON" (one failed attempt of the feed retrieval) or "get
// LOCATION error HTTP status 404" (an answer that is no feed). Gives LOCATION and
// "get LOCATION error REASON".
std::optional<std::pair<std::string, std::string>> feed_request_failure(const logging::RecentMessages::Message& message) {
  static const std::regex attempt(R"(^(?:\d+ / \d+, )?(get (\S+) error .*)$)");
  std::smatch match;
  if (message.target != parser_target || !std::regex_match(message.text, match, attempt)) return std::nullopt;
  return std::pair{match[2].str(), match[1].str()};
}

bool is_cause(const logging::RecentMessages::Message& message, std::string_view final_message) {
  if (feed_request_failure(message)) return true;
  if (!message.error) return false;
  std::string_view text = message.text;
  // The final line and the lines that only wrap the short text ("Failed to parse yml: get
  // yml info failure") say nothing more than the short text itself.
  if (text.starts_with("failed to install app: ")) return false;
  return final_message.empty() || !text.ends_with(final_message);
}

}  // namespace

std::string mask_passwords(std::string_view text) {
  // user ":" password "@" with no blank, quote, slash or further "@" inside: the userinfo
  // of an address, whether or not a scheme stands before it.
  static const std::regex userinfo(R"(([^\s'"/@:]+:)[^\s'"/@]+@)");
  return std::regex_replace(std::string(text), userinfo, "$1***@");
}

std::vector<std::string> failure_causes(const std::vector<logging::RecentMessages::Message>& messages,
                                        std::string_view final_message) {
  auto last = std::find_if(messages.rbegin(), messages.rend(),
                           [&](const auto& message) { return is_cause(message, final_message); });
  if (last == messages.rend()) return {};
  if (!feed_request_failure(*last)) return {mask_passwords(last->text)};

  // Back to the start of this retrieval, keeping the latest failure of each location.
  std::vector<std::pair<std::string, std::string>> by_location;
  for (auto message = last; message != messages.rend(); ++message) {
    if (message->target == parser_target && message->text.starts_with("start get feed info from ")) break;
    auto failure = feed_request_failure(*message);
    if (!failure) continue;
    bool seen = std::ranges::any_of(by_location, [&](const auto& known) { return known.first == failure->first; });
    if (!seen) by_location.push_back(std::move(*failure));
  }
  std::vector<std::string> causes;
  for (auto entry = by_location.rbegin(); entry != by_location.rend(); ++entry) causes.push_back(mask_passwords(entry->second));
  return causes;
}

}  // namespace loftwise::cli

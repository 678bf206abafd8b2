/*
 * Settles on one feed location by letting the command line's value overwrite the environment's,
 * then completes a folder address with the feed's file name.
 */
#include "feed/feed_location.hpp"

#include <algorithm>
#include <cstdlib>

#include "util/logging.hpp"
#include "util/text.hpp"

namespace loftwise::parser {

std::optional<std::string> get_feed_url_from_env(std::span<const std::string> arguments) {
  std::string location;
  // A value that is not valid UTF-8 counts as unset.
  if (const char* value = std::getenv("FEED_URL"); value != nullptr && util::is_valid_utf8(value)) {
    logging::root().info("get feed url from env: {}", value);
    location = value;
  }
  // Only the first "--feed-url" counts; as the last argument it leaves the environment's value.
  auto switch_position = std::ranges::find(arguments, std::string_view("--feed-url"));
  if (switch_position != arguments.end() && std::next(switch_position) != arguments.end()) {
    location = *std::next(switch_position);
  }
  // An empty argument after the switch also ends here, even when FEED_URL held a location.
  if (location.empty()) return std::nullopt;
  if (location.ends_with('/')) location += "latest-mac.yml";
  return location;
}

}  // namespace loftwise::parser

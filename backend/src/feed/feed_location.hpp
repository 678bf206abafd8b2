#pragma once
// The feed location override of the environment ("FEED_URL") and the command line
// ("--feed-url" followed by the location), which wins over the environment.
#include <optional>
#include <span>
#include <string>

namespace loftwise::parser {

// `arguments` are the process arguments, the program path first. A location ending in "/"
// gets "latest-mac.yml" appended; an empty result means no override.
std::optional<std::string> get_feed_url_from_env(std::span<const std::string> arguments);

}  // namespace loftwise::parser

#pragma once
// What the command line tells a user after a failed installation: besides the short error
// text the page would show, the error it came from, as the installation logged it.
#include <string>
#include <string_view>
#include <vector>

#include "util/logging.hpp"

namespace loftwise::cli {

// The last error the installation logged before it failed: an Error line other than the
// final "failed to install app: ..." and the wrappers that merely repeat the short text, or
// a failed request for the release feed. A failed feed request comes with the failures of
// the other feed locations of the same retrieval (the built-in fall-back is tried after the
// given location), one line for each location, the given one first. Empty when nothing was
// logged. Passwords in addresses are masked.
std::vector<std::string> failure_causes(const std::vector<logging::RecentMessages::Message>& messages,
                                        std::string_view final_message);

// The text with the password of every "user:password@" replaced by "***" (proxy addresses
// may carry one, with or without a scheme in front).
std::string mask_passwords(std::string_view text);

}  // namespace loftwise::cli

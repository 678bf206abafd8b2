#pragma once
// What the command line tells a user after a failed installation: besides the short error
// text the page would show, the errors it came from.
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::cli {

// One line for each error in the failed run's chain of causes, depth first in the order the
// causes were added ("get LOCATION error REASON" for each feed location tried, the given one
// first; "download ROLE from URL error REASON" for each component given up), and, first of
// all, one for the final error itself when it says where it happened. A line is the error's
// context, " error " and its text, or the text alone without a context. Empty when the
// short text is all there is. Passwords in addresses are masked.
std::vector<std::string> failure_causes(const Error& failure);

// The text with the password of every "user:password@" replaced by "***" (proxy addresses
// may carry one, with or without a scheme in front).
std::string mask_passwords(std::string_view text);

}  // namespace loftwise::cli

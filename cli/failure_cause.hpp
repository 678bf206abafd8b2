#pragma once
// What the command line tells a user after a failed installation: besides the short error
// text the page would show, the errors it came from.
#include <string>
#include <vector>

#include "util/error.hpp"

namespace loftwise::cli {

// One line for each error in the failed run's chain of causes, depth first in the order the
// causes were added ("get LOCATION error REASON" for each feed location tried, the given one
// first; "download ROLE from URL error REASON" for each component given up), and, first of
// all, one for the final error itself when it says where it happened. A line is the error's
// context, " error " and its text, or the text alone without a context. Empty when the
// short text is all there is. The secrets of addresses are masked (util/address_mask.hpp)
// once more here: an error masks its text when made, but the text is a field that any code
// may have set since.
std::vector<std::string> failure_causes(const Error& failure);

}  // namespace loftwise::cli

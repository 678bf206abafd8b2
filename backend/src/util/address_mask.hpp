#pragma once
// Secrets that travel inside addresses kept out of what the installer writes down: the log
// (which goes out with problem reports) and error texts (shown, printed, reported). A feed or
// download address may carry a password ("https://user:password@host/...") and a signed
// download address carries its signature in the query.
#include <string>
#include <string_view>

namespace loftwise::util {

// The text with, in every address in it (scheme "://" up to white space or a quote), the
// password of the user information shown as "***" (user:***@host) and every query
// parameter's value shown as "***" (name=***), except the parameters the installer appends
// itself: the cache-defeating "t=<version>" and the tracking page's "state=" and "nocache=".
// Everything else in the text stays as it is.
std::string mask_address_secrets(std::string_view text);

}  // namespace loftwise::util

#pragma once
// Secrets that travel inside addresses kept out of what the installer writes down: the log
// (which goes out with problem reports), error texts (shown, printed, reported), the proxy
// it was given and the command line's cause lines. A feed, download or proxy address may
// carry a password ("https://user:password@host/...") or a token as its user
// ("https://TOKEN@host/..."), a signed download address carries its signature in the query,
// and an address handed back by a sign-in carries its token in the fragment.
#include <string>
#include <string_view>

namespace loftwise::util {

// The text with the secrets of every address in it masked; everything else stays as it is.
// An address is a run of text up to white space, a quote, an angle bracket or a control
// character that holds a scheme and "://" ("https://host/..."), or one that holds an "@"
// without a scheme, as a proxy may be given ("user:password@proxy:3128"). In an address:
// - the user information, with or without a password, shows as "***@"
//   ("https://***@host/path"). A password may be typed raw with "/", "?", "#" or "@" in it,
//   so where a ":" stands before the first "/", "?" or "#" of the authority, the user
//   information runs to the last "@" of the address; otherwise to the last "@" before that
//   first "/", "?" or "#". Showing too little beats showing a password: a host with a port
//   and an "@" further on is masked up to that "@".
// - every query parameter's value shows as "***" ("name=***"), and a parameter without a
//   value shows as "***", except the parameters the installer appends itself, which the log
//   is read for: "t=<version>", the tracking page's "state=" and "nocache=". An empty value
//   ("name=") has nothing to hide and stays. "&" and a further "?" separate parameters.
// - the fragment shows as "#***".
// - host, port and path stay as they are.
// Masking a masked text changes nothing.
std::string mask_address_secrets(std::string_view text);

// Whether the text may hold an address with a secret at all ("://" or "@" in it): a cheap
// test that lets the log pass most of its lines on without a copy.
bool may_hold_address_secrets(std::string_view text);

}  // namespace loftwise::util

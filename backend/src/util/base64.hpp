#pragma once
// Standard Base64 (RFC 4648, "+/" alphabet, "=" padding) for keys and signatures, which
// travel as text: in a build setting, a .sig file beside a feed, a terminal.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace loftwise::util {

// Padded standard Base64 of the bytes, on one line.
std::string encode_base64(std::span<const unsigned char> bytes);

// The bytes of a padded standard Base64 text, or nothing when the text is anything else.
// Blanks and line breaks anywhere are skipped, since tools wrap Base64 at 64 or 76 columns
// and end it with a line break; every other character outside the alphabet, missing or
// misplaced padding, and padding bits that are not zero make the text unreadable, so one
// signature has exactly one accepted spelling apart from its layout.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace loftwise::util

#pragma once
// UTF-8 encoding and decoding of code points, for the text layers (URLs, charsets, names).
#include <string>
#include <string_view>

namespace loftwise::util {

inline constexpr char32_t replacement_character = 0xFFFD;

// Appends the UTF-8 form of one code point.
void append_utf8(std::string& out, char32_t code_point);

// Decodes UTF-8 as browsers do: each malformed sequence becomes one U+FFFD per maximal
// subpart, and the byte that broke a sequence starts the next one. A leading byte-order
// mark is kept as U+FEFF.
std::u32string decode_utf8(std::string_view bytes);

std::string encode_utf8(std::u32string_view code_points);

}  // namespace loftwise::util

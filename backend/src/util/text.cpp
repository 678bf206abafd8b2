/*
 * Validates UTF-8 by decoding it, escapes text between double quotes, and checks that a name is
 * one path component. The functions share no state; quoting does not validate, so bytes from 0x80
 * up pass through unchanged.
 */
#include "util/text.hpp"

#include <cstdio>

namespace loftwise::util {

bool is_valid_utf8(std::string_view text) {
  std::size_t index = 0;
  while (index < text.size()) {
    unsigned char lead = static_cast<unsigned char>(text[index]);
    std::size_t length = 0;
    char32_t code_point = 0;
    if (lead < 0x80) {
      ++index;
      continue;
    }
    // 0xc0 and 0xc1 could only start overlong forms of ASCII, so they end in the refusal below, as
    // do stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
      length = 2;
      code_point = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
      length = 3;
      code_point = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
      length = 4;
      code_point = lead & 0x07;
    } else return false;
    if (index + length > text.size()) return false;
    for (std::size_t offset = 1; offset < length; ++offset) {
      unsigned char continuation = static_cast<unsigned char>(text[index + offset]);
      if ((continuation & 0xc0) != 0x80) return false;
      code_point = (code_point << 6) | (continuation & 0x3f);
    }
    // The bytes e0 80 af decode to 0x2f, below 0x800: an overlong slash, refused. Surrogates are
    // refused too: ed a0 80 gives 0xd800.
    if ((length == 3 && code_point < 0x800) || (length == 4 && (code_point < 0x10000 || code_point > 0x10ffff)) ||
        (code_point >= 0xd800 && code_point <= 0xdfff)) {
      return false;
    }
    index += length;
  }
  return true;
}

std::string quoted(std::string_view text) {
  std::string result = "\"";
  for (char character : text) {
    unsigned char byte = static_cast<unsigned char>(character);
    switch (character) {
      case '"': result += "\\\""; break;
      case '\\': result += "\\\\"; break;
      case '\n': result += "\\n"; break;
      case '\r': result += "\\r"; break;
      case '\t': result += "\\t"; break;
      case '\0': result += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[12];
          std::snprintf(escaped, sizeof escaped, "\\u{%x}", byte);
          result += escaped;
        } else {
          result += character;
        }
    }
  }
  return result + "\"";
}

// A NUL would cut the name short in system calls.
bool is_single_folder_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace loftwise::util

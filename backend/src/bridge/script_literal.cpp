#include "bridge/script_literal.hpp"

#include <cstdio>

namespace loftwise::bridge {

std::string script_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (std::size_t index = 0; index < text.size(); ++index) {
    unsigned char byte = static_cast<unsigned char>(text[index]);
    switch (byte) {
      case '"': literal += "\\\""; break;
      case '\\': literal += "\\\\"; break;
      case '\n': literal += "\\n"; break;
      case '\r': literal += "\\r"; break;
      case '\t': literal += "\\t"; break;
      // Angle brackets never end a script this way, even when it is placed in markup.
      case '<': literal += "\\u003c"; break;
      case '>': literal += "\\u003e"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          literal += escaped;
        } else if (byte == 0xe2 && index + 2 < text.size() && static_cast<unsigned char>(text[index + 1]) == 0x80 &&
                   (static_cast<unsigned char>(text[index + 2]) == 0xa8 || static_cast<unsigned char>(text[index + 2]) == 0xa9)) {
          // U+2028 and U+2029 end a line in older script engines.
          literal += static_cast<unsigned char>(text[index + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
          index += 2;
        } else {
          literal += static_cast<char>(byte);
        }
    }
  }
  literal += '"';
  return literal;
}

}  // namespace loftwise::bridge

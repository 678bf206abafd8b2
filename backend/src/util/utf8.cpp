/*
 * Turns UTF-8 bytes into 32-bit code points and back. Encoding runs through append_utf8, which
 * encode_utf8 calls for one code point after another; decoding is a single pass with one index and
 * shares no state with it. The two directions differ in strictness: decoding checks its input and
 * puts U+FFFD for malformed bytes, while encoding picks the length from the value alone, so valid
 * code points are the caller's duty.
 */
#include "util/utf8.hpp"

namespace loftwise::util {

void append_utf8(std::string& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    // U+00E9 shows the split: its top bits give 0xC0 | 3 = 0xC3 and its low six bits 0x80 | 0x29 =
    // 0xA9.
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

std::u32string decode_utf8(std::string_view bytes) {
  std::u32string out;
  // Every code point put out uses up at least one byte, so this bound spares any regrowth.
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned byte = static_cast<unsigned char>(bytes[i++]);
    if (byte < 0x80) {
      out.push_back(byte);
      continue;
    }
    int needed = 0;
    char32_t code_point = 0;
    // The first continuation byte's range excludes overlong forms, surrogates and values
    // above U+10FFFF.
    unsigned lower = 0x80, upper = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms, so they fall through to the replacement
    // branch.
    if (byte >= 0xC2 && byte <= 0xDF) {
      needed = 1;
      code_point = byte & 0x1F;
    } else if (byte >= 0xE0 && byte <= 0xEF) {
      needed = 2;
      code_point = byte & 0x0F;
      if (byte == 0xE0) lower = 0xA0;
      if (byte == 0xED) upper = 0x9F;
    } else if (byte >= 0xF0 && byte <= 0xF4) {
      needed = 3;
      code_point = byte & 0x07;
      if (byte == 0xF0) lower = 0x90;
      if (byte == 0xF4) upper = 0x8F;
    } else {
      out.push_back(replacement_character);
      continue;
    }
    bool complete = true;
    for (int seen = 0; seen < needed; ++seen) {
      unsigned next = i < bytes.size() ? static_cast<unsigned char>(bytes[i]) : 0;
      // For E2 82 41, 82 is accepted and 41 is not: the result is one U+FFFD, then "A".
      if (i >= bytes.size() || next < lower || next > upper) {
        complete = false;  // the byte is not consumed: it starts the next sequence
        break;
      }
      // The narrowed range holds for the first continuation byte only: E0 A0 80 is U+0800, and its
      // 80 lies below A0.
      lower = 0x80;
      upper = 0xBF;
      code_point = (code_point << 6) | (next & 0x3F);
      ++i;
    }
    out.push_back(complete ? code_point : replacement_character);
  }
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t c : code_points) append_utf8(out, c);
  return out;
}

}  // namespace loftwise::util

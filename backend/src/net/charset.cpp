/*
 * Turns the bytes of an HTTP body into UTF-8 in two stages: decode_body settles on an encoding,
 * and a decoder for that encoding converts the bytes. A label from the header goes through
 * charset_parameter and then charset_for_label, and when either finds nothing, UTF-8 stays in
 * force. The UTF-8 and windows-1252 decoders share one loop that copies ASCII unchanged, while
 * UTF-16 is read two bytes at a time. No decoder keeps state between calls, so a body must be
 * passed whole: a character split over two calls would come out as malformed pieces.
 */
#include "net/charset.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>

#include "util/utf8.hpp"

namespace loftwise::net {
namespace {

bool is_ascii_whitespace(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The result is a view into the caller's text and is valid only as long as that text; an all-blank
// text gives an empty view.
std::string_view trim_ascii_whitespace(std::string_view text) {
  while (!text.empty() && is_ascii_whitespace(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_whitespace(text.back())) text.remove_suffix(1);
  return text;
}

// Works on bytes without the locale, so bytes from 0x80 up pass through unchanged.
std::string ascii_lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

// Feeds are nearly all ASCII, and ASCII runs are copied whole: a byte below 0x80 never
// continues a multi-byte sequence, so a decoder's state is fresh on either side of one.
// `decode_run` appends the decoding of each run of other bytes.
template <typename DecodeRun>
std::string decode_keeping_ascii_runs(std::string_view bytes, DecodeRun decode_run) {
  // Where char is signed, a byte such as 0xE9 is negative and would pass for ASCII without the
  // cast.
  auto is_ascii = [](char c) { return static_cast<unsigned char>(c) < 0x80; };
  std::string out;
  out.reserve(bytes.size());
  auto position = bytes.begin();
  while (position != bytes.end()) {
    auto run_start = std::find_if_not(position, bytes.end(), is_ascii);
    out.append(position, run_start);
    position = std::find_if(run_start, bytes.end(), is_ascii);
    // The run is empty only once the text is used up: for "a", 0xC3 0xA9, "b" the first pass
    // copies "a" and decodes two bytes, the second copies "b" and has nothing to decode.
    if (run_start != position) decode_run(out, std::string_view(run_start, position));
  }
  return out;
}

std::string decode_utf8_text(std::string_view bytes) {
  return decode_keeping_ascii_runs(bytes, [](std::string& out, std::string_view run) {
    for (char32_t code_point : util::decode_utf8(run)) util::append_utf8(out, code_point);
  });
}

std::string decode_utf16(std::string_view bytes, bool big_endian) {
  std::string out;
  out.reserve(bytes.size());
  std::optional<char16_t> lead_surrogate;
  std::size_t i = 0;
  // Written as i + 1 because size() - 1 would wrap round for an empty body. With an odd length, i
  // stops on the last byte, which the check after the loop then sees.
  for (; i + 1 < bytes.size(); i += 2) {
    unsigned first = static_cast<unsigned char>(bytes[i]);
    unsigned second = static_cast<unsigned char>(bytes[i + 1]);
    auto unit = static_cast<char16_t>(big_endian ? (first << 8) | second : (second << 8) | first);
    if (lead_surrogate) {
      char16_t lead = *lead_surrogate;
      // Cleared before the test, so that a second lead surrogate in a row can take its place
      // below.
      lead_surrogate.reset();
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        // Example: 0xD83D 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        util::append_utf8(out, 0x10000 + ((static_cast<char32_t>(lead) - 0xD800) << 10) + (unit - 0xDC00));
        continue;
      }
      // An unpaired lead surrogate; this unit is read on its own below.
      util::append_utf8(out, util::replacement_character);
    }
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      lead_surrogate = unit;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      util::append_utf8(out, util::replacement_character);
    } else {
      util::append_utf8(out, unit);
    }
  }
  // A lead surrogate or a lone byte left over at the end is one malformed sequence.
  if (lead_surrogate || i < bytes.size()) util::append_utf8(out, util::replacement_character);
  return out;
}

// Bytes 0x80 to 0x9F of windows-1252; the other bytes map to the code point of equal value.
constexpr std::array<char16_t, 32> windows1252_high = {0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                                       0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,
                                                       0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                                       0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string decode_windows1252(std::string_view bytes) {
  return decode_keeping_ascii_runs(bytes, [](std::string& out, std::string_view run) {
    for (char c : run) {
      unsigned byte = static_cast<unsigned char>(c);
      // The shared loop passes only bytes from 0x80 up, which keeps the index within 0 to 31: 0x80
      // reads entry 0, U+20AC, while 0xE9 is past the table and becomes U+00E9.
      util::append_utf8(out, byte <= 0x9F ? windows1252_high[byte - 0x80] : byte);
    }
  });
}

// Names must be in lower case, since the label is lowered before it is compared. As on the web,
// the Latin-1 and ASCII labels mean windows-1252, and plain "utf-16" means little-endian.
constexpr std::pair<std::string_view, Charset> known_labels[] = {
    {"unicode-1-1-utf-8", Charset::utf8},
    {"unicode11utf8", Charset::utf8},
    {"unicode20utf8", Charset::utf8},
    {"utf-8", Charset::utf8},
    {"utf8", Charset::utf8},
    {"x-unicode20utf8", Charset::utf8},
    {"unicodefffe", Charset::utf16be},
    {"utf-16be", Charset::utf16be},
    {"csunicode", Charset::utf16le},
    {"iso-10646-ucs-2", Charset::utf16le},
    {"ucs-2", Charset::utf16le},
    {"unicode", Charset::utf16le},
    {"unicodefeff", Charset::utf16le},
    {"utf-16", Charset::utf16le},
    {"utf-16le", Charset::utf16le},
    {"ansi_x3.4-1968", Charset::windows1252},
    {"ascii", Charset::windows1252},
    {"cp1252", Charset::windows1252},
    {"cp819", Charset::windows1252},
    {"csisolatin1", Charset::windows1252},
    {"ibm819", Charset::windows1252},
    {"iso-8859-1", Charset::windows1252},
    {"iso-ir-100", Charset::windows1252},
    {"iso8859-1", Charset::windows1252},
    {"iso88591", Charset::windows1252},
    {"iso_8859-1", Charset::windows1252},
    {"iso_8859-1:1987", Charset::windows1252},
    {"l1", Charset::windows1252},
    {"latin1", Charset::windows1252},
    {"us-ascii", Charset::windows1252},
    {"windows-1252", Charset::windows1252},
    {"x-cp1252", Charset::windows1252},
};

}  // namespace

std::optional<Charset> charset_for_label(std::string_view label) {
  std::string key = ascii_lower(trim_ascii_whitespace(label));
  for (const auto& [name, charset] : known_labels) {
    if (name == key) return charset;
  }
  return std::nullopt;
}

// At the top of each pass, position is on a ';' or there is nothing left to read. The first
// charset parameter with an '=' wins, even when its value is empty.
std::optional<std::string> charset_parameter(std::string_view content_type) {
  // type/subtype *( ";" name "=" value ), where a value may be a quoted string.
  std::size_t position = content_type.find(';');
  while (position != std::string_view::npos && position < content_type.size()) {
    ++position;  // past ';'
    while (position < content_type.size() && is_ascii_whitespace(content_type[position])) ++position;
    std::size_t name_end = position;
    while (name_end < content_type.size() && content_type[name_end] != ';' && content_type[name_end] != '=') ++name_end;
    std::string name = ascii_lower(trim_ascii_whitespace(content_type.substr(position, name_end - position)));
    position = name_end;
    if (position >= content_type.size()) break;
    // A name without '=' is skipped; position already rests on the ';' that the next pass steps
    // over.
    if (content_type[position] == ';') continue;
    ++position;  // past '='
    std::string value;
    if (position < content_type.size() && content_type[position] == '"') {
      ++position;
      while (position < content_type.size() && content_type[position] != '"') {
        // The backslash is dropped and the character after it is taken as it is, so an escaped
        // quote does not end the value.
        if (content_type[position] == '\\' && position + 1 < content_type.size()) ++position;
        value.push_back(content_type[position++]);
      }
      // Whatever stands between the closing quote and the next ';' is ignored. With no closing
      // quote the value runs to the end, and the search gives npos.
      position = content_type.find(';', position);
    } else {
      std::size_t value_end = content_type.find(';', position);
      value = std::string(trim_ascii_whitespace(
          content_type.substr(position, value_end == std::string_view::npos ? std::string_view::npos : value_end - position)));
      position = value_end;
    }
    // Compared only after the value has been read, so a "; charset=" inside another parameter's
    // quoted string is not mistaken for the real one.
    if (name == "charset") return value;
  }
  return std::nullopt;
}

std::string decode_as(std::string_view bytes, Charset charset) {
  switch (charset) {
    case Charset::utf8: return decode_utf8_text(bytes);
    case Charset::utf16le: return decode_utf16(bytes, false);
    case Charset::utf16be: return decode_utf16(bytes, true);
    case Charset::windows1252: return decode_windows1252(bytes);
  }
  // Reached only by a value outside the enumerators.
  return decode_utf8_text(bytes);
}

std::string decode_body(std::string_view body, std::optional<std::string_view> content_type) {
  // The three marks start with different bytes, so the order of these tests does not matter. Each
  // mark is cut off first, or it would be decoded into a U+FEFF at the start of the text.
  if (body.starts_with("\xEF\xBB\xBF")) return decode_utf8_text(body.substr(3));
  if (body.starts_with("\xFE\xFF")) return decode_utf16(body.substr(2), true);
  if (body.starts_with("\xFF\xFE")) return decode_utf16(body.substr(2), false);
  Charset charset = Charset::utf8;
  if (content_type) {
    if (auto label = charset_parameter(*content_type)) {
      if (auto named = charset_for_label(*label)) charset = *named;
    }
  }
  return decode_as(body, charset);
}

}  // namespace loftwise::net

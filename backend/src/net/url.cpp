/*
 * Parses URL text into a Url in normalized form and writes it back as text. parse_url decodes the
 * input to code points, and run_parser walks them with a state machine that fills scheme,
 * credentials, host, port, path, query and fragment, borrowing from the base where a relative
 * reference leaves parts out. Hosts go through parse_host, which picks IPv6, opaque, IPv4 or
 * domain handling. Percent-encoding, lower-casing and dot-segment removal happen during parsing,
 * so the Url accessors and href() mainly join stored parts. There is no shared state; a failure at
 * any step ends the parse with an error.
 */
#include "net/url.hpp"

#include <idn2.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <memory>

#include "util/utf8.hpp"

namespace loftwise::net {
namespace {

// Lies above the highest code point, 0x10FFFF, so it cannot equal real input, and it fails the
// letter and digit tests without a special case.
constexpr char32_t end_of_input = static_cast<char32_t>(-1);

// ---- code points -----------------------------------------------------------------------------

bool is_ascii_alpha(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ascii_hex_digit(char32_t c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char32_t ascii_lower(char32_t c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// The caller must have checked is_ascii_hex_digit first; other input gives a meaningless number.
// Example: 'b' gives 11.
int hex_value(char32_t c) {
  if (is_ascii_digit(c)) return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  return static_cast<int>(c - 'A' + 10);
}

// ---- percent-encoding ------------------------------------------------------------------------

enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Tells whether a code point must be escaped in a given part of the URL. Controls and everything
// above 0x7E are in each set; path extends query, and userinfo extends path, while fragment stands
// apart. '%' is in none of them, so escapes already present in the input pass through unchanged
// instead of being encoded twice.
bool in_encode_set(char32_t c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  if (set == EncodeSet::c0_control) return false;
  if (set == EncodeSet::fragment) return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
  bool query = c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
  if (set == EncodeSet::query) return query;
  if (set == EncodeSet::special_query) return query || c == '\'';
  bool path = query || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
  if (set == EncodeSet::path) return path;
  return path || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

void append_percent_encoded(std::string& out, char32_t c, EncodeSet set) {
  if (!in_encode_set(c, set)) {
    // The cast loses nothing: code points outside 0x20 to 0x7E were sent to the escaping branch.
    out.push_back(static_cast<char>(c));
    return;
  }
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string bytes;
  // Escapes are written per UTF-8 byte, not per code point: U+00E9 becomes the bytes C3 A9 and so
  // "%C3%A9".
  util::append_utf8(bytes, c);
  for (unsigned char byte : bytes) {
    out.push_back('%');
    out.push_back(digits[byte >> 4]);
    out.push_back(digits[byte & 0x0F]);
  }
}

// Decodes valid %XX escapes and copies malformed ones literally: "a%2Eb" becomes "a.b", while
// "%zz" and a trailing "%2" stay as they are. The result is raw bytes and need not be valid UTF-8.
std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '%' && i + 2 < input.size() + 0 && is_ascii_hex_digit(static_cast<unsigned char>(input[i + 1])) &&
        is_ascii_hex_digit(static_cast<unsigned char>(input[i + 2]))) {
      out.push_back(static_cast<char>(hex_value(static_cast<unsigned char>(input[i + 1])) * 16 +
                                      hex_value(static_cast<unsigned char>(input[i + 2]))));
      i += 2;
    } else {
      out.push_back(input[i]);
    }
  }
  return out;
}

// ---- schemes -----------------------------------------------------------------------------------

bool is_special_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" || scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  // "file" ends up here too: it is special but has no default port.
  return std::nullopt;
}

// ---- hosts ---------------------------------------------------------------------------------------

bool is_forbidden_host_code_point(char32_t c) {
  switch (c) {
    case 0x00:
    case 0x09:
    case 0x0A:
    case 0x0D:
    case ' ':
    case '#':
    case '/':
    case ':':
    case '<':
    case '>':
    case '?':
    case '@':
    case '[':
    case '\\':
    case ']':
    case '^':
    case '|': return true;
    default: return false;
  }
}

// '%' is refused because domains are percent-decoded before this test. "%2541" decodes once to
// "%41", and the remaining '%' makes the host invalid.
bool is_forbidden_domain_code_point(char32_t c) { return is_forbidden_host_code_point(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// The result is never empty: "" gives one empty part and "1.2." gives three, the last empty, so
// callers may use back() directly. The parts are views into the input, which must outlive them.
std::vector<std::u32string_view> split_on_dots(std::u32string_view input) {
  std::vector<std::u32string_view> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t dot = input.find(U'.', start);
    if (dot == std::u32string_view::npos) {
      parts.push_back(input.substr(start));
      return parts;
    }
    parts.push_back(input.substr(start, dot - start));
    start = dot + 1;
  }
}

// A part of a dotted IPv4 address: decimal, octal after a leading "0", hex after "0x".
// Values above 2^32 are clamped just past it, which is enough to reject them.
std::optional<std::uint64_t> parse_ipv4_number(std::u32string_view input) {
  if (input.empty()) return std::nullopt;
  unsigned radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    // A bare "0x" is left empty here and therefore counts as 0.
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    // "010" is read as octal 8, and "08" is rejected because 8 is not an octal digit. A lone "0"
    // stays decimal.
    input.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  constexpr std::uint64_t clamp = (std::uint64_t{1} << 32) + 1;
  for (char32_t c : input) {
    unsigned digit;
    if (radix == 16 && is_ascii_hex_digit(c)) {
      digit = static_cast<unsigned>(hex_value(c));
    } else if (radix != 16 && is_ascii_digit(c) && static_cast<unsigned>(c - '0') < radix) {
      digit = static_cast<unsigned>(c - '0');
    } else {
      return std::nullopt;
    }
    // Clamping at every digit keeps the product far below 64 bits however long the input is.
    value = std::min(clamp, value * radix + digit);
  }
  return value;
}

// Decides whether a host has to be an IPv4 address. One trailing dot is ignored, so "1.2.3.4."
// counts as well.
bool ends_in_a_number(std::u32string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::u32string_view last = parts.back();
  // All digits is enough, even when they are no valid number: "foo.09" is then handed to
  // parse_ipv4 and rejected rather than accepted as a domain.
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

std::string serialize_ipv4(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

// Accepts one to four parts and returns the dotted-quad form. The last part fills all the bytes
// that the earlier ones leave, so "127.1" has the parts 127 and 1 and becomes 127.0.0.1.
Result<std::string> parse_ipv4(std::u32string_view input) {
  auto parts = split_on_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid URL: IPv4 address with too many parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return fail("invalid URL: IPv4 address part is not a number");
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid URL: IPv4 address part out of range");
  }
  // With n parts the last one covers 5 - n bytes: four parts allow values below 2^8, two parts
  // below 2^24, a single part below 2^32. n is between 1 and 4 here, so the shift is valid.
  std::uint64_t limit = std::uint64_t{1} << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid URL: IPv4 address out of range");
  std::uint64_t address = numbers.back();
  // Earlier parts go to the top bytes: in "127.1", 127 is shifted by 24 bits and added to 1. The
  // range checks above keep the sum within 32 bits.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return serialize_ipv4(static_cast<std::uint32_t>(address));
}

// Takes the address without its brackets and returns it with them, in lower-case hex and with the
// longest zero run shortened. Pieces are stored from the left as they are read, and `compress`
// remembers where "::" stood so that the later ones can be moved to the right end.
Result<std::string> parse_ipv6(std::u32string_view input) {
  std::array<std::uint16_t, 8> address{};
  std::size_t piece_index = 0;
  std::optional<std::size_t> compress;
  std::size_t pointer = 0;
  auto at = [&](std::size_t index) { return index < input.size() ? input[index] : end_of_input; };
  auto invalid = [](const char* why) { return fail(std::string("invalid URL: IPv6 address ") + why); };

  if (at(pointer) == ':') {
    if (at(pointer + 1) != ':') return invalid("starts with a single colon");
    pointer += 2;
    // "::" uses up one zero piece itself, so `compress` is the index just after it, where the
    // pieces to be moved begin.
    compress = ++piece_index;
  }
  while (at(pointer) != end_of_input) {
    if (piece_index == 8) return invalid("has too many pieces");
    if (at(pointer) == ':') {
      if (compress) return invalid("compresses twice");
      ++pointer;
      compress = ++piece_index;
      continue;
    }
    unsigned value = 0, length = 0;
    // At most four digits are taken; a fifth is then neither '.' nor ':' and is reported as an
    // invalid code point.
    while (length < 4 && is_ascii_hex_digit(at(pointer))) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(pointer)));
      ++pointer;
      ++length;
    }
    if (at(pointer) == '.') {
      if (length == 0) return invalid("has an empty IPv4 part");
      // The digits just read as hex are the first decimal part of an embedded IPv4 address, so
      // step back and read them again as decimal.
      pointer -= length;
      // The IPv4 part fills two pieces, so it can start at index 6 at the latest.
      if (piece_index > 6) return invalid("has too many pieces before an IPv4 part");
      int numbers_seen = 0;
      while (at(pointer) != end_of_input) {
        std::optional<unsigned> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(pointer) == '.' && numbers_seen < 4) {
            ++pointer;
          } else {
            return invalid("has a malformed IPv4 part");
          }
        }
        if (!is_ascii_digit(at(pointer))) return invalid("has a malformed IPv4 part");
        while (is_ascii_digit(at(pointer))) {
          unsigned number = static_cast<unsigned>(at(pointer) - '0');
          if (!ipv4_piece) {
            ipv4_piece = number;
          } else if (*ipv4_piece == 0) {
            return invalid("has a leading zero in its IPv4 part");
          } else {
            ipv4_piece = *ipv4_piece * 10 + number;
          }
          if (*ipv4_piece > 255) return invalid("has an IPv4 part out of range");
          ++pointer;
        }
        // Two decimal parts share one 16-bit piece: 192.168 gives 192 * 0x100 + 168 = 0xC0A8. The
        // index therefore moves on after the second and fourth part only.
        address[piece_index] = static_cast<std::uint16_t>(address[piece_index] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece_index;
      }
      if (numbers_seen != 4) return invalid("has a short IPv4 part");
      // The inner loop ran to the end of the input, so an IPv4 part can only come last.
      break;
    }
    if (at(pointer) == ':') {
      ++pointer;
      // Only a single trailing colon gets here: in "1::" the code point after the first colon is
      // another colon, which the top of the loop handles.
      if (at(pointer) == end_of_input) return invalid("ends in a colon");
    } else if (at(pointer) != end_of_input) {
      return invalid("has an invalid code point");
    }
    address[piece_index++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Moves the pieces read after "::" to the right end, last one first, leaving zeros in the gap.
    // For "1::2" the 2 sits at index 2 and `compress` is 2, so one swap exchanges indexes 2 and 7.
    std::size_t swaps = piece_index - *compress;
    piece_index = 7;
    while (piece_index != 0 && swaps > 0) {
      std::swap(address[piece_index], address[*compress + swaps - 1]);
      --piece_index;
      --swaps;
    }
  } else if (piece_index != 8) {
    return invalid("has too few pieces");
  }

  // The first longest run of at least two zero pieces is written as "::".
  std::optional<std::size_t> run_start;
  // Starting at 1 means a lone zero piece never qualifies, and the strict comparison below keeps
  // the first of two equally long runs.
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore_zero = false;
  for (std::size_t i = 0; i < 8; ++i) {
    if (ignore_zero && address[i] == 0) continue;
    ignore_zero = false;
    if (run_start == i) {
      // Past index 0 the previous piece has already written one colon, so one more completes the
      // "::".
      out += i == 0 ? "::" : ":";
      ignore_zero = true;
      continue;
    }
    char buffer[8];
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, address[i], 16);
    // std::to_chars writes no terminating null, so the text is appended by its end pointer. A
    // 16-bit value needs at most four hex digits.
    out.append(buffer, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// Used for hosts of non-special schemes: no percent-decoding, lower-casing or IPv4 reading takes
// place. Controls and non-ASCII are escaped, and an empty host is allowed.
Result<std::string> parse_opaque_host(std::u32string_view input) {
  std::string out;
  for (char32_t c : input) {
    if (is_forbidden_host_code_point(c)) return fail("invalid URL: forbidden code point in host");
    append_percent_encoded(out, c, EncodeSet::c0_control);
  }
  return out;
}

// Domain to ASCII with UTS 46 nontransitional processing, CheckHyphens off and the STD3
// rules off; the forbidden-code-point check below stands in for STD3.
Result<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  bool punycode_label = false;
  if (ascii) {
    std::size_t start = 0;
    for (;;) {
      // For the last label find() returns npos, and substr cuts the oversized count at the end of
      // the string.
      std::string_view label = std::string_view(domain).substr(start, domain.find('.', start) - start);
      if (label.size() >= 4 && (label[0] == 'x' || label[0] == 'X') && (label[1] == 'n' || label[1] == 'N') && label[2] == '-' &&
          label[3] == '-') {
        punycode_label = true;
      }
      std::size_t dot = domain.find('.', start);
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
  }
  // Plain ASCII names need only lower-casing and skip the IDN library. Names with an "xn--" label
  // still go through it, because their encoded content has to be checked.
  if (ascii && !punycode_label) {
    std::string lower = domain;
    for (char& c : lower) c = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    return lower;
  }
  char* converted = nullptr;
  int status = idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
  // Owns the buffer that libidn2 allocated, so it is released on each return below.
  std::unique_ptr<char, decltype(&idn2_free)> owned(converted, &idn2_free);
  if (status != IDN2_OK) return fail(std::string("invalid URL: host is not a valid domain (") + idn2_strerror(status) + ")");
  std::string result(converted);
  // The mapping can remove ignored code points, so a non-empty name may come out empty.
  if (result.empty()) return fail("invalid URL: empty host");
  return result;
}

// Turns the raw host text into its stored form. Brackets mean IPv6 for any scheme; `is_opaque` is
// set for non-special schemes. A domain is decoded and converted to ASCII first, and only then
// checked for forbidden code points and for being an IPv4 address.
Result<std::string> parse_host(std::u32string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid URL: unclosed IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (is_opaque) return parse_opaque_host(input);
  std::string domain = util::encode_utf8(util::decode_utf8(percent_decode(util::encode_utf8(input))));
  auto ascii_domain = domain_to_ascii(domain);
  if (!ascii_domain) return ascii_domain;
  std::u32string code_points = util::decode_utf8(*ascii_domain);
  // Has to follow decoding and conversion, since those can produce delimiters: "a%2Fb" becomes
  // "a/b" and is refused here.
  if (std::any_of(code_points.begin(), code_points.end(), is_forbidden_domain_code_point)) {
    return fail("invalid URL: forbidden code point in host");
  }
  // Testing the converted name means digits that were escaped or written in full-width form are
  // recognized as an IPv4 address too.
  if (ends_in_a_number(code_points)) return parse_ipv4(code_points);
  return ascii_domain;
}

// ---- paths ---------------------------------------------------------------------------------------

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (ascii_lower(static_cast<unsigned char>(text[i])) != static_cast<unsigned char>(lower[i])) return false;
  }
  return true;
}

// Path segments are kept encoded, so the escaped spelling of a dot has to be recognized as well.
bool is_single_dot_segment(std::string_view segment) { return segment == "." || equals_ignoring_ascii_case(segment, "%2e"); }

bool is_double_dot_segment(std::string_view segment) {
  return segment == ".." || equals_ignoring_ascii_case(segment, ".%2e") || equals_ignoring_ascii_case(segment, "%2e.") ||
         equals_ignoring_ascii_case(segment, "%2e%2e");
}

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_ascii_alpha(static_cast<unsigned char>(text[0])) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) { return is_windows_drive_letter(text) && text[1] == ':'; }

// Requires the end or a delimiter after the two characters: "C:/x" matches, "C:x" does not.
bool starts_with_windows_drive_letter(std::u32string_view rest) {
  if (rest.size() < 2 || !is_ascii_alpha(rest[0]) || (rest[1] != ':' && rest[1] != '|')) return false;
  return rest.size() == 2 || rest[2] == '/' || rest[2] == '\\' || rest[2] == '?' || rest[2] == '#';
}

void shorten_path(Url& url) {
  if (url.scheme == "file" && url.path.size() == 1 && is_normalized_windows_drive_letter(url.path[0])) return;
  if (!url.path.empty()) url.path.pop_back();
}

// ---- the parser ------------------------------------------------------------------------------------

enum class State {
  scheme_start,
  scheme,
  no_scheme,
  special_relative_or_authority,
  path_or_authority,
  relative,
  relative_slash,
  special_authority_slashes,
  special_authority_ignore_slashes,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment
};

bool is_c0_control_or_space(char32_t c) { return c <= 0x20; }

// Runs one state per code point and once more with end_of_input, so that the last state can finish
// its part. A state that does `--pointer` hands the same code point to the next state. `base` may
// be null and is only read; whatever is needed from it is copied into the result.
Result<Url> run_parser(std::u32string input, const Url* base) {
  // Leading and trailing C0 controls and spaces are dropped; tabs and line breaks anywhere.
  std::size_t first = 0, last = input.size();
  while (first < last && is_c0_control_or_space(input[first])) ++first;
  while (last > first && is_c0_control_or_space(input[last - 1])) --last;
  input = input.substr(first, last - first);
  std::erase_if(input, [](char32_t c) { return c == '\t' || c == '\n' || c == '\r'; });

  Url url;
  State state = State::scheme_start;
  // Shared by the scheme, authority, host, port and file_host states, so each must clear it before
  // another state starts to collect.
  std::u32string buffer;
  // Holds the current path segment, already percent-encoded, unlike `buffer`, which holds raw code
  // points.
  std::string path_buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  auto invalid = [](const char* why) { return fail(std::string("invalid URL: ") + why); };

  // `pointer` may step to -1 ("start over") and is then advanced to 0 by the loop.
  for (std::ptrdiff_t pointer = 0;; ++pointer) {
    char32_t c = pointer < static_cast<std::ptrdiff_t>(input.size()) ? input[static_cast<std::size_t>(pointer)] : end_of_input;
    auto remaining = [&]() -> std::u32string_view {
      std::size_t next = static_cast<std::size_t>(pointer) + 1;
      return next <= input.size() ? std::u32string_view(input).substr(next) : std::u32string_view();
    };
    // Includes the current code point, unlike remaining(), which starts after it.
    auto rest_from_here = [&]() -> std::u32string_view {
      return std::u32string_view(input).substr(std::min(static_cast<std::size_t>(pointer), input.size()));
    };

    switch (state) {
      case State::scheme_start:
        if (is_ascii_alpha(c)) {
          buffer.push_back(ascii_lower(c));
          state = State::scheme;
        } else {
          state = State::no_scheme;
          --pointer;
        }
        break;

      case State::scheme:
        if (is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer.push_back(ascii_lower(c));
        } else if (c == ':') {
          url.scheme = util::encode_utf8(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (url.is_special() && base && base->scheme == url.scheme) {
            state = State::special_relative_or_authority;
          } else if (url.is_special()) {
            state = State::special_authority_slashes;
          } else if (remaining().starts_with(U"/")) {
            state = State::path_or_authority;
            ++pointer;
          } else {
            url.opaque_path = "";
            state = State::opaque_path;
          }
        } else {
          buffer.clear();
          state = State::no_scheme;
          // No scheme after all, as in "foo/bar": reading starts again from the first code point.
          pointer = -1;
        }
        break;

      case State::no_scheme:
        // A base with an opaque path, such as a mailto address, has no segments to resolve
        // against, so only a fragment can be applied to it.
        if (!base || (base->has_opaque_path() && c != '#')) return invalid("relative reference without a base");
        if (base->has_opaque_path() && c == '#') {
          url.scheme = base->scheme;
          url.opaque_path = base->opaque_path;
          url.query = base->query;
          url.fragment = "";
          state = State::fragment;
        } else if (base->scheme != "file") {
          state = State::relative;
          --pointer;
        } else {
          state = State::file;
          --pointer;
        }
        break;

      case State::special_relative_or_authority:
        if (c == '/' && remaining().starts_with(U"/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::relative;
          --pointer;
        }
        break;

      case State::path_or_authority:
        if (c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::relative:
        // `base` is set here: no_scheme fails without one, and special_relative_or_authority is
        // entered only with one.
        url.scheme = base->scheme;
        // NOLINTNEXTLINE(bugprone-branch-clone): one branch per step of the parsing algorithm
        if (c == '/') {
          state = State::relative_slash;
        } else if (url.is_special() && c == '\\') {
          state = State::relative_slash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          // The base's query survives only if the reference is empty or just a fragment. The
          // base's fragment is never taken over.
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != end_of_input) {
            url.query.reset();
            // The reference replaces the last segment: "c" against "/a/b" gives "/a/c".
            shorten_path(url);
            state = State::path;
            --pointer;
          }
        }
        break;

      case State::relative_slash:
        if (url.is_special() && (c == '/' || c == '\\')) {
          state = State::special_authority_ignore_slashes;
        } else if (c == '/') {
          state = State::authority;
        } else {
          // A reference such as "/x" keeps the base's server and credentials but starts with an
          // empty path.
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::path;
          --pointer;
        }
        break;

      case State::special_authority_slashes:
        if (c == '/' && remaining().starts_with(U"/")) {
          state = State::special_authority_ignore_slashes;
          ++pointer;
        } else {
          state = State::special_authority_ignore_slashes;
          --pointer;
        }
        break;

      case State::special_authority_ignore_slashes:
        if (c != '/' && c != '\\') {
          state = State::authority;
          --pointer;
        }
        break;

      case State::authority:
        if (c == '@') {
          // A further '@' shows that the previous one belonged to the credentials, so it is put
          // back in escaped form: "a@b@host" gives the user name "a%40b".
          if (at_sign_seen) buffer.insert(0, U"%40");
          at_sign_seen = true;
          for (char32_t code_point : buffer) {
            // Only the first colon separates the user name from the password; later ones are
            // escaped as part of the password.
            if (code_point == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_percent_encoded(password_token_seen ? url.password : url.username, code_point, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return invalid("credentials without a host");
          pointer -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer.push_back(c);
        }
        break;

      case State::host:
        // Inside brackets a colon belongs to the IPv6 address and does not start a port.
        if (c == ':' && !inside_brackets) {
          if (buffer.empty()) return invalid("empty host");
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          --pointer;
          if (url.is_special() && buffer.empty()) return invalid("empty host");
          auto host = parse_host(buffer, !url.is_special());
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer.push_back(c);
        }
        break;

      case State::port:
        if (is_ascii_digit(c)) {
          buffer.push_back(c);
        } else if (c == end_of_input || c == '/' || c == '?' || c == '#' || (url.is_special() && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char32_t digit : buffer) {
              port = port * 10 + static_cast<std::uint32_t>(digit - '0');
              // Checked after each digit, so a long run of digits cannot overflow the 32-bit
              // value.
              if (port > 65535) return invalid("port out of range");
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::path_start;
          --pointer;
        } else {
          return invalid("port is not a number");
        }
        break;

      case State::file:
        url.scheme = "file";
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::file_slash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          } else if (c != end_of_input) {
            url.query.reset();
            // A reference starting with a drive letter replaces the whole base path instead of
            // only its last segment.
            if (!starts_with_windows_drive_letter(rest_from_here())) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::path;
            --pointer;
          }
        } else {
          state = State::path;
          --pointer;
        }
        break;

      case State::file_slash:
        if (c == '/' || c == '\\') {
          state = State::file_host;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            if (!starts_with_windows_drive_letter(rest_from_here()) && !base->path.empty() &&
                is_normalized_windows_drive_letter(base->path[0])) {
              url.path.push_back(base->path[0]);
            }
          }
          state = State::path;
          --pointer;
        }
        break;

      case State::file_host:
        if (c == end_of_input || c == '/' || c == '\\' || c == '?' || c == '#') {
          --pointer;
          std::string text = util::encode_utf8(buffer);
          if (is_windows_drive_letter(text)) {
            // A drive letter is a path, not a host: "file://C:/x".
            path_buffer = text;
            buffer.clear();
            state = State::path;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::path_start;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::unexpected(host.error());
            url.host = *host == "localhost" ? std::string() : std::move(*host);
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer.push_back(c);
        }
        break;

      case State::path_start:
        if (url.is_special()) {
          state = State::path;
          if (c != '/' && c != '\\') --pointer;
        } else if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != end_of_input) {
          state = State::path;
          if (c != '/') --pointer;
        }
        break;

      case State::path: {
        bool slash = c == '/' || (url.is_special() && c == '\\');
        if (c == end_of_input || slash || c == '?' || c == '#') {
          if (is_double_dot_segment(path_buffer)) {
            shorten_path(url);
            // Without a slash after it, ".." still leaves a directory, so an empty segment is
            // added: "/a/b/.." becomes "/a/". A final "." is treated the same way below.
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot_segment(path_buffer) && !slash) {
            url.path.emplace_back();
          } else if (!is_single_dot_segment(path_buffer)) {
            // The first segment of a file URL has its drive letter normalized, "C|" to "C:", the
            // form shorten_path looks for.
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(path_buffer)) path_buffer[1] = ':';
            url.path.push_back(path_buffer);
          }
          path_buffer.clear();
          if (c == '?') {
            url.query = "";
            state = State::query;
          } else if (c == '#') {
            url.fragment = "";
            state = State::fragment;
          }
        } else {
          append_percent_encoded(path_buffer, c, EncodeSet::path);
        }
        break;
      }

      case State::opaque_path:
        if (c == '?') {
          url.query = "";
          state = State::query;
        } else if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c == ' ') {
          // A space right before the query or fragment would be lost as trailing space
          // when the URL is parsed again.
          auto next = remaining();
          *url.opaque_path += !next.empty() && (next[0] == '?' || next[0] == '#') ? "%20" : " ";
        } else if (c != end_of_input) {
          append_percent_encoded(*url.opaque_path, c, EncodeSet::c0_control);
        }
        break;

      case State::query:
        if (c == '#') {
          url.fragment = "";
          state = State::fragment;
        } else if (c != end_of_input) {
          // The apostrophe is escaped in the queries of special schemes only.
          append_percent_encoded(*url.query, c, url.is_special() ? EncodeSet::special_query : EncodeSet::query);
        }
        break;

      case State::fragment:
        if (c != end_of_input) append_percent_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Tested after the switch: a state that stepped back at the end leaves pointer below the size,
    // so the next state still sees end_of_input. The signed cast matters for -1, which would
    // compare as a huge unsigned value.
    if (pointer >= static_cast<std::ptrdiff_t>(input.size())) break;
  }
  return url;
}

}  // namespace

bool Url::is_special() const { return is_special_scheme(scheme); }

std::string Url::protocol() const { return scheme + ":"; }

std::string Url::hostname() const { return host.value_or(""); }

std::string Url::host_with_port() const {
  if (!host) return "";
  // A port is present only if it differs from the scheme's default, because the parser drops the
  // default one.
  return port ? *host + ":" + std::to_string(*port) : *host;
}

std::string Url::pathname() const {
  if (opaque_path) return *opaque_path;
  std::string out;
  // Each segment brings its own leading slash: no segments give "", one empty segment gives "/",
  // and "a" followed by an empty one gives "/a/".
  for (const auto& segment : path) out += "/" + segment;
  return out;
}

// Gives "" for both a missing and an empty query, so a bare "?" shows up only in href(); hash()
// treats the fragment likewise.
std::string Url::search() const { return query && !query->empty() ? "?" + *query : ""; }

std::string Url::hash() const { return fragment && !fragment->empty() ? "#" + *fragment : ""; }

std::string Url::href() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host_with_port();
  } else if (!opaque_path && path.size() > 1 && path[0].empty()) {
    // Keeps "//" at the start of a path from reading as an authority when parsed again.
    out += "/.";
  }
  out += pathname();
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view input, const Url* base) { return run_parser(util::decode_utf8(input), base); }

// The base must parse by itself, so an invalid base fails even when the reference is a complete
// URL.
Result<std::string> resolve_url(std::string_view base, std::string_view reference) {
  auto base_url = parse_url(base);
  if (!base_url) return std::unexpected(base_url.error());
  auto url = parse_url(reference, &*base_url);
  if (!url) return std::unexpected(url.error());
  return url->href();
}

}  // namespace loftwise::net

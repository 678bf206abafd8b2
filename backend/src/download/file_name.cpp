#include "download/file_name.hpp"

#include <locale.h>  // NOLINT(modernize-deprecated-headers): newlocale and locale_t are POSIX, declared only here
#include <wctype.h>  // NOLINT(modernize-deprecated-headers): towlower_l is POSIX, declared only here

#include "net/url.hpp"
#include "util/utf8.hpp"

namespace loftwise::download {
namespace {

// Lower-cases UTF-8 text code point by code point with the C library's Unicode tables
// (towlower under the C.UTF-8 locale, whose tables cover all of Unicode). towlower reads
// the LC_CTYPE of the calling thread, so a locale object of our own is used rather than
// the process-wide setting, which other parts of the program may change.
locale_t unicode_ctype_locale() {
  static locale_t locale = [] {
    locale_t created = ::newlocale(LC_CTYPE_MASK, "C.UTF-8",
                                   static_cast<locale_t>(0));  // NOLINT(modernize-use-nullptr): POSIX spells no locale so
    return created;
  }();
  return locale;
}

char32_t lower_code_point(char32_t code_point) {
  if (code_point < 0x80) return code_point >= 'A' && code_point <= 'Z' ? code_point - 'A' + 'a' : code_point;
  locale_t locale = unicode_ctype_locale();
  if (locale == static_cast<locale_t>(0)) return code_point;  // NOLINT(modernize-use-nullptr): as above
  return static_cast<char32_t>(::towlower_l(static_cast<wint_t>(code_point), locale));
}

}  // namespace

std::string unicode_lower_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned byte = static_cast<unsigned char>(text[i]);
    std::size_t length = byte < 0x80 ? 1 : byte >= 0xF5 ? 0 : byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) length = 0;
    char32_t code_point = length == 1 ? byte : byte & (0xFF >> (length + 1));
    for (std::size_t k = 1; k < length; ++k) {
      unsigned next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) {
        length = 0;
        break;
      }
      code_point = (code_point << 6) | (next & 0x3F);
    }
    if (length == 0) {
      out.push_back(text[i]);  // not UTF-8: kept as it is
      length = 1;
    } else {
      util::append_utf8(out, lower_code_point(code_point));
    }
    i += length;
  }
  return out;
}

Result<std::string> get_file_name(std::string_view url) {
  auto parsed = net::parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->has_opaque_path()) return fail("URL cannot have path segments: " + std::string(url));
  if (parsed->path.empty()) return std::string();
  return unicode_lower_case(parsed->path.back());
}

}  // namespace loftwise::download

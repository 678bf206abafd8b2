#pragma once
// The local file name of a download.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::download {

// The last segment of the absolute URL's path, lower-cased (Unicode lower-casing of UTF-8
// text; percent-escapes stay as the URL writes them). Query and fragment play no part:
// ".../Setup-2.1.7.ZIP?t=2.1.7" gives "setup-2.1.7.zip"; a path ending in "/" gives "".
// Fails when `url` is not an absolute URL or cannot have path segments ("mailto:x").
Result<std::string> get_file_name(std::string_view url);

// Unicode lower-casing of UTF-8 text, one code point at a time with the C library's tables
// (towlower under C.UTF-8); bytes that are not UTF-8 stay as they are. A serialised URL's
// path is ASCII, since the parser percent-encodes everything else, so for file names this
// lower-cases letters and the hexadecimal digits of percent-escapes.
std::string unicode_lower_case(std::string_view text);

}  // namespace loftwise::download

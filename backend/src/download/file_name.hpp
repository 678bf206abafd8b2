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

}  // namespace loftwise::download

// The local file name taken from a download's URL, on any bytes. The name is joined to the
// installer cache folder, so it must never walk out of it: no "/", no NUL, not "." or "..".
// It is the lower-cased last path segment of the parsed URL, and lower-casing it again
// changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "download/file_name.hpp"
#include "fuzz_check.hpp"
#include "net/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using loftwise::fuzz::require;
  std::string_view input = loftwise::fuzz::as_text(data, size);

  // The lower-casing on its own, on any text: lower-casing twice is the same as once.
  std::string lowered = loftwise::download::unicode_lower_case(input);
  require(loftwise::download::unicode_lower_case(lowered) == lowered, "lower-casing is idempotent", std::string(input));

  auto name = loftwise::download::get_file_name(input);
  auto url = loftwise::net::parse_url(input);
  if (!name) return 0;
  std::string context = std::string(input) + " -> " + *name;
  require(url.has_value(), "a file name comes only from a URL that parses", context);
  require(name->find('/') == std::string::npos, "a file name holds no slash", context);
  require(name->find('\0') == std::string::npos, "a file name holds no NUL", context);
  require(*name != "." && *name != "..", "a file name is no dot segment", context);
  require(!url->has_opaque_path(), "a file name comes from path segments", context);
  require(*name == (url->path.empty() ? std::string() : loftwise::download::unicode_lower_case(url->path.back())),
          "a file name is the lower-cased last segment", context);
  require(loftwise::download::unicode_lower_case(*name) == *name, "a file name is lower case already", context);
  return 0;
}

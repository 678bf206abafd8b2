// The URL parser and resolver on any bytes. Input: "<base>\0<reference>", or one URL with
// no NUL byte. Checks: a parsed URL serialises to ASCII text that parses again to the same
// parts and the same text; special URLs other than file: have a host; resolving a
// reference against a base text agrees with parsing it against the parsed base.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "net/url.hpp"

namespace {

using loftwise::fuzz::require;
using loftwise::net::Url;

bool same_parts(const Url& a, const Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host && a.port == b.port &&
         a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query && a.fragment == b.fragment;
}

void check_parsed(const Url& url, std::string_view input) {
  const std::string href = url.href();
  std::string context = std::string(input) + " -> " + href;
  for (unsigned char byte : href) {
    require(byte >= 0x20 && byte < 0x7F, "a serialised URL is printable ASCII", context);
  }
  if (url.is_special() && url.scheme != "file") {
    require(url.host.has_value() && !url.host->empty(), "a special URL has a host", context);
  }
  require(url.protocol() == url.scheme + ":", "protocol is the scheme and a colon", context);
  auto reparsed = loftwise::net::parse_url(href);
  require(reparsed.has_value(), "a serialised URL parses again",
          context + (reparsed ? std::string() : ": " + reparsed.error().message));
  require(reparsed->href() == href, "a serialised URL serialises to itself", context + " -> " + reparsed->href());
  require(same_parts(url, *reparsed), "a serialised URL parses to the same parts", context);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input = loftwise::fuzz::as_text(data, size);
  std::optional<std::string_view> base_text;
  if (auto separator = input.find('\0'); separator != std::string_view::npos) {
    base_text = input.substr(0, separator);
    input.remove_prefix(separator + 1);
  }

  if (!base_text) {
    if (auto url = loftwise::net::parse_url(input)) check_parsed(*url, input);
    return 0;
  }

  auto base = loftwise::net::parse_url(*base_text);
  if (base) check_parsed(*base, *base_text);
  auto relative = base ? loftwise::net::parse_url(input, &*base) : loftwise::net::parse_url(input);
  if (relative) check_parsed(*relative, input);

  auto resolved = loftwise::net::resolve_url(*base_text, input);
  if (base) {
    std::string context = std::string(*base_text) + " + " + std::string(input);
    require(resolved.has_value() == relative.has_value(), "resolving agrees with parsing against the base", context);
    if (resolved) {
      require(*resolved == relative->href(), "resolving gives the href of the parsed reference",
              context + " -> " + *resolved + " / " + relative->href());
    }
  } else {
    require(!resolved.has_value(), "nothing resolves against a base that is no URL", std::string(*base_text));
  }
  return 0;
}

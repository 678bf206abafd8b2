#pragma once
// URL parsing and resolution with the rules browsers apply (the WHATWG URL Standard), so that
// a feed's relative locations resolve exactly as a link on a page at the feed's address would.
// libcurl's own URL API differs from those rules (empty references, backslashes, dot
// segments, hosts), so this layer parses and serialises, and libcurl only ever sees the
// serialised result.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::net {

struct Url {
  std::string scheme;    // lower case, without the ":"
  std::string username;  // percent-encoded
  std::string password;  // percent-encoded
  std::optional<std::string> host;  // serialised: a domain in ASCII, "1.2.3.4", "[::1]", or an opaque host
  std::optional<std::uint16_t> port;  // absent when it is the scheme's default port
  // A URL either has a list of path segments (percent-encoded) or, for schemes such as
  // "mailto:", one opaque path text.
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;
  std::optional<std::string> query;     // without the "?", percent-encoded
  std::optional<std::string> fragment;  // without the "#", percent-encoded

  bool is_special() const;  // http, https, ws, wss, ftp, file
  bool has_opaque_path() const { return opaque_path.has_value(); }

  // The serialised forms of the URL and of its parts, as a browser's URL object gives them.
  std::string href() const;
  std::string protocol() const;  // "http:"
  std::string host_with_port() const;  // "example.org:8080"
  std::string hostname() const;  // "example.org"
  std::string pathname() const;  // "/a/b"
  std::string search() const;    // "?q" or ""
  std::string hash() const;      // "#f" or ""
};

// Parses `input` as an absolute URL, or as a reference relative to `base` when one is given.
// Fails with "invalid URL: " followed by the reason.
Result<Url> parse_url(std::string_view input, const Url* base = nullptr);

// Resolves `reference` against the absolute URL `base` and gives the serialised result.
// An empty reference gives the base without its fragment.
Result<std::string> resolve_url(std::string_view base, std::string_view reference);

}  // namespace loftwise::net

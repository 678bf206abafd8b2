#pragma once
// Decoding of an HTTP body into UTF-8 text the way browsers do it: a byte-order mark wins,
// then the charset parameter of the Content-Type header, then UTF-8. Malformed input never
// fails: each malformed sequence becomes U+FFFD.
#include <optional>
#include <string>
#include <string_view>

namespace loftwise::net {

enum class Charset { utf8, utf16le, utf16be, windows1252 };

// The encoding that a label names (matched without regard to ASCII case, surrounding
// ASCII whitespace removed), or nothing for a label this installer does not support.
std::optional<Charset> charset_for_label(std::string_view label);

// The charset parameter of a Content-Type header value ("text/yaml; charset=latin1"
// gives "latin1"), unquoted, or nothing.
std::optional<std::string> charset_parameter(std::string_view content_type);

// Decodes bytes of a known encoding into UTF-8 (no byte-order mark handling).
std::string decode_as(std::string_view bytes, Charset charset);

// Decodes a response body into UTF-8 text. A leading byte-order mark selects UTF-8,
// UTF-16LE or UTF-16BE and is dropped; otherwise `content_type`'s charset when recognised;
// otherwise UTF-8.
std::string decode_body(std::string_view body, std::optional<std::string_view> content_type);

}  // namespace loftwise::net

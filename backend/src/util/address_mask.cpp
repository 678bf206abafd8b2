#include "util/address_mask.hpp"

namespace loftwise::util {
namespace {

constexpr std::string_view masked = "***";

bool is_scheme_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Where an address written into a text ends: white space, a quote or angle bracket around
// it, or a control character.
bool ends_address(char c) {
  auto byte = static_cast<unsigned char>(c);
  return byte <= 0x20 || byte == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// The parameters the installer itself appends, which carry nothing secret and which the log
// is read for: the version that defeats caches (t=) and the tracking page's state and time
// (state=, nocache=).
bool is_installers_own(std::string_view name) { return name == "t" || name == "state" || name == "nocache"; }

// One query parameter: "name=value" becomes "name=***", except the installer's own.
void append_parameter(std::string& out, std::string_view parameter) {
  auto equals = parameter.find('=');
  if (equals == std::string_view::npos || equals + 1 == parameter.size() || is_installers_own(parameter.substr(0, equals))) {
    out += parameter;
    return;
  }
  out += parameter.substr(0, equals + 1);
  out += masked;
}

// The address from its scheme to its end, masked.
void append_address(std::string& out, std::string_view address, std::size_t authority_start) {
  // The user information runs to the last "@" before the query, as the proxy masking takes
  // it: a password typed with "@" or "/" in it is hidden whole. An "@" in a path after a
  // port is taken for one too; showing too little beats showing a password.
  std::size_t query_start = address.find_first_of("?#", authority_start);
  std::size_t at = address.substr(0, query_start).rfind('@');
  std::size_t colon = address.find(':', authority_start);
  std::size_t authority_end;
  if (at != std::string_view::npos && at >= authority_start && colon < at) {
    out += address.substr(0, colon + 1);
    out += masked;
    authority_end = address.find_first_of("/?#", at);
    if (authority_end == std::string_view::npos) authority_end = address.size();
    out += address.substr(at, authority_end - at);
  } else {
    authority_end = address.find_first_of("/?#", authority_start);
    if (authority_end == std::string_view::npos) authority_end = address.size();
    out += address.substr(0, authority_end);
  }
  std::string_view rest = address.substr(authority_end);
  std::size_t query = rest.find('?');
  if (query == std::string_view::npos) {
    out += rest;
    return;
  }
  out += rest.substr(0, query + 1);
  rest.remove_prefix(query + 1);
  std::size_t fragment = rest.find('#');
  std::string_view parameters = rest.substr(0, fragment);
  // "&" separates parameters; so does a further "?", which the installer puts in front of
  // its t= even after an address's own query.
  while (true) {
    std::size_t separator = parameters.find_first_of("&?");
    append_parameter(out, parameters.substr(0, separator));
    if (separator == std::string_view::npos) break;
    out += parameters[separator];
    parameters.remove_prefix(separator + 1);
  }
  if (fragment != std::string_view::npos) out += rest.substr(fragment);
}

}  // namespace

std::string mask_address_secrets(std::string_view text) {
  std::size_t marker = text.find("://");
  if (marker == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t copied = 0;
  while (marker != std::string_view::npos) {
    std::size_t scheme_start = marker;
    while (scheme_start > copied && is_scheme_character(text[scheme_start - 1])) --scheme_start;
    while (scheme_start < marker && !is_letter(text[scheme_start])) ++scheme_start;
    if (scheme_start == marker) {
      marker = text.find("://", marker + 3);
      continue;
    }
    std::size_t end = marker + 3;
    while (end < text.size() && !ends_address(text[end])) ++end;
    out += text.substr(copied, scheme_start - copied);
    append_address(out, text.substr(scheme_start, end - scheme_start), marker + 3 - scheme_start);
    copied = end;
    marker = text.find("://", end);
  }
  out += text.substr(copied);
  return out;
}

}  // namespace loftwise::util

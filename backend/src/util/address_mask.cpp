#include "util/address_mask.hpp"

namespace loftwise::util {
namespace {

// Runs once on every log line: a scan by hand, no regular expression.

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

// One query parameter: "name=value" becomes "name=***" and a parameter without "=" "***",
// except the installer's own; an empty one or an empty value has nothing to hide.
void append_parameter(std::string& out, std::string_view parameter) {
  if (parameter.empty()) return;
  auto equals = parameter.find('=');
  if (equals == std::string_view::npos) {
    out += masked;
    return;
  }
  if (equals + 1 == parameter.size() || is_installers_own(parameter.substr(0, equals))) {
    out += parameter;
    return;
  }
  out += parameter.substr(0, equals + 1);
  out += masked;
}

// Where the user information of an authority that starts the text ends: the position of its
// "@", or npos when there is none. A password typed raw may hold "/", "?", "#" or "@", which
// would end a well-formed authority early and leave the rest of the password in sight, so a
// ":" before the first of those means the last "@" of the whole address. A host with a port
// looks the same and gets masked up to a later "@" too: too much hidden, never a password
// shown.
std::size_t user_information_end(std::string_view authority_onwards) {
  std::size_t first_delimiter = authority_onwards.find_first_of("/?#");
  std::size_t colon = authority_onwards.find(':');
  if (colon < first_delimiter) return authority_onwards.rfind('@');
  return authority_onwards.substr(0, first_delimiter).rfind('@');
}

// The host and what follows it (the path as it is, the query and the fragment masked).
void append_after_user_information(std::string& out, std::string_view rest) {
  std::size_t query = rest.find_first_of("?#");
  out += rest.substr(0, query);
  if (query == std::string_view::npos) return;
  std::size_t fragment = rest.find('#', query);
  if (query != fragment) {
    out += '?';
    // "&" separates parameters; so does a further "?", which the installer puts in front of
    // its t= even after an address's own query.
    std::string_view parameters = rest.substr(query + 1, fragment == std::string_view::npos ? fragment : fragment - query - 1);
    while (true) {
      std::size_t separator = parameters.find_first_of("&?");
      append_parameter(out, parameters.substr(0, separator));
      if (separator == std::string_view::npos) break;
      out += parameters[separator];
      parameters.remove_prefix(separator + 1);
    }
  }
  if (fragment == std::string_view::npos) return;
  out += '#';
  if (fragment + 1 < rest.size()) out += masked;
}

// Where the scheme of the first address in a run of text begins, and where its authority
// does (after "://"); npos for both when there is none.
struct SchemeAddress {
  std::size_t start = std::string_view::npos;
  std::size_t authority = std::string_view::npos;
};

SchemeAddress find_scheme_address(std::string_view run) {
  for (std::size_t marker = run.find("://"); marker != std::string_view::npos; marker = run.find("://", marker + 3)) {
    std::size_t start = marker;
    while (start > 0 && is_scheme_character(run[start - 1])) --start;
    while (start < marker && !is_letter(run[start])) ++start;
    if (start < marker) return {start, marker + 3};
  }
  return {};
}

// One run of text between the characters that end an address: copied, with the secrets of
// the address in it masked.
void append_run(std::string& out, std::string_view run) {
  auto address = find_scheme_address(run);
  if (address.start == std::string_view::npos) {
    // Without a scheme, only user information makes it an address ("user:pw@proxy:3128");
    // a file name or any other word is left alone.
    std::size_t at = run.find('@') == std::string_view::npos ? std::string_view::npos : user_information_end(run);
    if (at == std::string_view::npos) {
      out += run;
      return;
    }
    out += masked;
    append_after_user_information(out, run.substr(at));
    return;
  }
  out += run.substr(0, address.authority);
  std::string_view authority_onwards = run.substr(address.authority);
  std::size_t at = user_information_end(authority_onwards);
  if (at != std::string_view::npos) {
    out += masked;
    authority_onwards.remove_prefix(at);
  }
  append_after_user_information(out, authority_onwards);
}

}  // namespace

bool may_hold_address_secrets(std::string_view text) {
  return text.find('@') != std::string_view::npos || text.find("://") != std::string_view::npos;
}

std::string mask_address_secrets(std::string_view text) {
  if (!may_hold_address_secrets(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  // Only the runs around a "://" or an "@" are looked at; the text between them is copied
  // as it is.
  std::size_t copied = 0;
  std::size_t next_marker = text.find("://");
  std::size_t next_at = text.find('@');
  while (true) {
    if (next_marker < copied) next_marker = text.find("://", copied);
    if (next_at < copied) next_at = text.find('@', copied);
    std::size_t candidate = next_marker < next_at ? next_marker : next_at;
    if (candidate == std::string_view::npos) break;
    std::size_t run_start = candidate;
    while (run_start > copied && !ends_address(text[run_start - 1])) --run_start;
    std::size_t run_end = candidate;
    while (run_end < text.size() && !ends_address(text[run_end])) ++run_end;
    out += text.substr(copied, run_start - copied);
    append_run(out, text.substr(run_start, run_end - run_start));
    copied = run_end;
  }
  out += text.substr(copied);
  return out;
}

}  // namespace loftwise::util

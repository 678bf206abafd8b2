#include "reports/log_reading.hpp"

#include <algorithm>
#include <optional>
#include <regex>

namespace loftwise::reports {
namespace {

// A failure or cause line is cut to this length, and only this many causes are kept: what
// matters fits easily, and a hostile log's megabyte line must not reach the regular
// expressions (libstdc++'s recurse per character) or make a signature that size.
constexpr std::size_t longest_failure_line = 2000;
constexpr std::size_t most_causes = 16;

struct LogLine {
  std::string_view level;
  std::string_view message;
};

// "[2024-05-06][13:45:10][loftwise][INFO] message": four bracketed fields, one blank, the text.
std::optional<LogLine> read_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  std::string_view fields[4];
  std::size_t at = 0;
  for (auto& field : fields) {
    if (at >= line.size() || line[at] != '[') return std::nullopt;
    auto close = line.find(']', at);
    if (close == std::string_view::npos) return std::nullopt;
    field = line.substr(at + 1, close - at - 1);
    at = close + 1;
  }
  if (fields[0].size() != 10 || fields[1].size() != 8) return std::nullopt;
  if (at >= line.size() || line[at] != ' ') return std::nullopt;
  return LogLine{fields[3], line.substr(at + 1)};
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

std::string_view trimmed_view(std::string_view text) {
  text = text.substr(0, longest_failure_line);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string trimmed(std::string_view text) { return std::string(trimmed_view(text)); }

// One scheme://host out of an address: user information, port, path, query and fragment go.
std::string address_host(const std::string& address) {
  auto scheme_end = address.find("://");
  std::string scheme = address.substr(0, scheme_end);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto authority = address.substr(scheme_end + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (!authority.empty() && authority.front() == '[') {
    authority = authority.substr(0, authority.find(']') + 1);
  } else {
    authority = authority.substr(0, authority.find(':'));
  }
  std::transform(authority.begin(), authority.end(), authority.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return scheme + "://" + authority;
}

bool looks_like_base64_digest(const std::string& word) {
  return std::any_of(word.begin(), word.end(), [](char c) { return (c >= '0' && c <= '9') || c == '+' || c == '/'; }) &&
         std::any_of(word.begin(), word.end(), [](char c) { return c >= 'A' && c <= 'Z'; }) &&
         std::any_of(word.begin(), word.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

std::string replace_all(const std::string& text, const std::regex& pattern, const std::string& placeholder) {
  return std::regex_replace(text, pattern, placeholder);
}

// Everything but addresses: GUIDs, digests, paths, sizes, numbers, in that order, so that a
// digest's digits or a path's numbers are not counted twice.
std::string normalised_plain_text(const std::string& text) {
  static const std::regex guid("[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{12}");
  static const std::regex hex_digest(R"(\b[0-9A-Fa-f]{16,}\b)");
  static const std::regex base64_word("[A-Za-z0-9+/]{20,}={0,2}");
  static const std::regex quoted_path(R"("[^"]*[/\\][^"]*")");
  static const std::regex bare_path(R"((^|[\s(=])(~?/[^\s,;:"')]*))");
  static const std::regex size(R"(\b\d+(\.\d+)?\s?(bytes|byte|B|KB|KiB|MB|MiB|GB|GiB|kB)\b)");
  // A number standing alone: the digits of "7z", "MD5" or "SHA-512" name things and stay, and
  // so does a status or exit code, which tells one fault from another (404 is not 503).
  static const std::regex code(R"(\b(status|code) (\d+)\b)");
  static const std::regex number(R"((^|[^A-Za-z0-9_.\x01-])\d+(\.\d+)*\b)");

  std::string result = replace_all(text, guid, "<guid>");
  result = replace_all(result, hex_digest, "<digest>");
  std::string digests_out;
  std::size_t copied = 0;
  for (std::sregex_iterator match(result.begin(), result.end(), base64_word), end; match != end; ++match) {
    if (!looks_like_base64_digest(match->str())) continue;
    digests_out.append(result, copied, static_cast<std::size_t>(match->position()) - copied);
    digests_out += "<digest>";
    copied = static_cast<std::size_t>(match->position() + match->length());
  }
  digests_out.append(result, copied);
  result = replace_all(digests_out, quoted_path, "\"<path>\"");
  result = replace_all(result, bare_path, "$1<path>");
  result = replace_all(result, size, "<size>");
  result = replace_all(result, code, "$1 \x01$2");
  result = replace_all(result, number, "$1<n>");
  std::erase(result, '\x01');
  return result;
}

}  // namespace

std::string normalised_failure_text(std::string_view text) {
  static const std::regex address("[A-Za-z][A-Za-z0-9+.-]*://[^\\s\"'<>]*");
  const std::string whole(text);
  std::string result;
  std::size_t copied = 0;
  for (std::sregex_iterator match(whole.begin(), whole.end(), address), end; match != end; ++match) {
    // Punctuation that ends a sentence or a clause after an address is not part of it.
    std::string found = match->str();
    while (!found.empty() && std::string_view(".,:;)").find(found.back()) != std::string_view::npos) found.pop_back();
    result += normalised_plain_text(whole.substr(copied, static_cast<std::size_t>(match->position()) - copied));
    result += address_host(found);
    copied = static_cast<std::size_t>(match->position()) + found.size();
  }
  result += normalised_plain_text(whole.substr(copied));
  return result;
}

std::string failure_signature(std::string_view failure, const std::vector<std::string>& causes) {
  std::string signature = normalised_failure_text(failure);
  std::vector<std::string> seen{signature};
  for (const auto& cause : causes) {
    auto normalised = normalised_failure_text(cause);
    // The same cause met by several attempts or parts says nothing more the second time.
    if (std::find(seen.begin(), seen.end(), normalised) != seen.end()) continue;
    seen.push_back(normalised);
    signature += " <- " + normalised;
  }
  return signature;
}

LogReading read_installer_log(std::string_view log) {
  std::vector<LogLine> lines;
  // The newest run starts at its last install line; lines above it belong to earlier runs.
  std::size_t run_start = 0;
  for (std::size_t at = 0; at < log.size();) {
    auto end = log.find('\n', at);
    if (end == std::string_view::npos) end = log.size();
    if (auto line = read_line(log.substr(at, end - at))) {
      if (starts_with(line->message, "install ") && line->message.find(", name: ") != std::string_view::npos)
        run_start = lines.size();
      lines.push_back(*line);
    }
    at = end + 1;
  }

  LogReading reading;
  std::vector<std::string> cause_lines;
  bool failed = false;
  std::size_t failure_index = lines.size();
  for (std::size_t index = run_start; index < lines.size(); ++index) {
    const auto& [level, message] = lines[index];
    // Most lines are downloads' progress and unpacked files, which none of the messages below
    // start like: their first letter tells them apart without comparing each message.
    if (message.empty() || std::string_view("sgmtcifD").find(message.front()) == std::string_view::npos) continue;
    if (starts_with(message, "start get bug report config, ")) {
      auto rest = message.substr(std::string_view("start get bug report config, ").size());
      if (auto comma = rest.rfind(", "); comma != std::string_view::npos)
        reading.installer_version = trimmed(rest.substr(comma + 2));
    } else if (starts_with(message, "get config finish, version: ")) {
      reading.product_version = trimmed(message.substr(std::string_view("get config finish, version: ").size()));
    } else if (starts_with(message, "machine: ")) {
      auto rest = message.substr(std::string_view("machine: ").size());
      auto comma = rest.rfind(", ");
      reading.system = trimmed(rest.substr(0, comma));
      if (comma != std::string_view::npos) reading.architecture = trimmed(rest.substr(comma + 2));
    } else if (starts_with(message, "this Mac runs macOS ") && reading.system.empty()) {
      auto rest = message.substr(std::string_view("this Mac runs ").size());
      reading.system = trimmed(rest.substr(0, rest.find(';')));
    }
    if (failed) {
      // The installer writes the failure's chain of causes right after the failure line.
      if (level == "ERROR" && starts_with(message, "cause: ")) {
        std::string text = trimmed(message.substr(std::string_view("cause: ").size()));
        if (cause_lines.size() < most_causes && std::find(cause_lines.begin(), cause_lines.end(), text) == cause_lines.end()) {
          cause_lines.push_back(std::move(text));
        }
      }
      continue;
    }
    if (starts_with(message, "install ") && message.find(", name: ") != std::string_view::npos) {
      reading.stage = "Parsing";
    } else if (starts_with(message, "get config finish")) {
      reading.stage = "Downloading";
    } else if (starts_with(message, "Download finished")) {
      reading.stage = "Installing";
    } else if (starts_with(message, "installer completed")) {
      reading.stage = "Installed";
    }
    if (level == "ERROR" && starts_with(message, "failed to install app: ")) {
      reading.failure = trimmed(message.substr(std::string_view("failed to install app: ").size()));
      failed = true;
      failure_index = index;
    }
  }
  if (!failed) {
    reading.signature = std::string(unreadable_log_signature);
    return reading;
  }
  // The chain of causes says why; an installer that does not write it leaves the error lines
  // of the run before its failure as the next best account, read only then.
  if (cause_lines.empty()) {
    for (std::size_t index = run_start; index < failure_index; ++index) {
      if (lines[index].level != "ERROR") continue;
      auto text = trimmed_view(lines[index].message);
      if (std::find(cause_lines.begin(), cause_lines.end(), text) == cause_lines.end()) cause_lines.emplace_back(text);
      // The last lines before the failure are the ones about it.
      if (cause_lines.size() > most_causes) cause_lines.erase(cause_lines.begin());
    }
  }
  reading.causes = std::move(cause_lines);
  reading.signature = failure_signature(reading.failure, reading.causes);
  return reading;
}

}  // namespace loftwise::reports

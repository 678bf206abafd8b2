#include "feed/feed.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <array>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "util/text.hpp"

namespace loftwise::parser {
namespace {

// yaml-cpp is lenient where the feed must be strict (duplicate keys, YAML 1.1 integers, extra
// documents), so it only builds the node tree; every rule of the feed is checked here.

std::string position(const YAML::Mark& mark) {
  if (mark.is_null()) return "";
  return " at line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1);
}

std::string describe(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a sequence";
    case YAML::NodeType::Null: return "null";
    case YAML::NodeType::Scalar: return "the scalar " + util::quoted(node.Scalar());
    default: return "nothing";
  }
}

std::unexpected<Error> type_error(const std::string& path, const std::string& expected, const YAML::Node& node) {
  return fail(path + ": expected " + expected + ", found " + describe(node) + position(node.Mark()));
}

bool ends_plain_scalar(std::string_view rest) {
  if (rest.empty()) return true;
  char next = rest.front();
  return next == ' ' || next == '\t' || next == '\r' || next == '\n' || next == ',' || next == ']' || next == '}' || next == '#';
}

// yaml-cpp folds "~", "null" and an empty value into one null node; the literal text is
// recovered from the source at the node's position, where a written null word stands.
std::string literal_null_text(std::string_view source, const YAML::Mark& mark) {
  if (mark.is_null() || mark.pos < 0 || static_cast<std::size_t>(mark.pos) >= source.size()) return "";
  std::string_view rest = source.substr(static_cast<std::size_t>(mark.pos));
  for (std::string_view word : {"~", "null", "Null", "NULL"}) {
    if (rest.starts_with(word) && ends_plain_scalar(rest.substr(word.size()))) return std::string(word);
  }
  return "";
}

Result<std::string> read_text(std::string_view source, const YAML::Node& node, const std::string& path) {
  if (node.IsScalar()) return node.Scalar();
  if (node.IsNull()) return literal_null_text(source, node.Mark());
  return type_error(path, "text", node);
}

// A YAML 1.2 core-schema integer: decimal with an optional sign, "0o" octal or "0x" hex.
std::optional<std::uint64_t> core_schema_unsigned(std::string_view text) {
  unsigned base = 10;
  bool negative = false;
  if (text.starts_with("0x")) {
    base = 16;
    text.remove_prefix(2);
  } else if (text.starts_with("0o")) {
    base = 8;
    text.remove_prefix(2);
  } else if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();
  for (char character : text) {
    unsigned digit = 0;
    if (character >= '0' && character <= '9') digit = static_cast<unsigned>(character - '0');
    else if (character >= 'a' && character <= 'f') digit = static_cast<unsigned>(character - 'a' + 10);
    else if (character >= 'A' && character <= 'F') digit = static_cast<unsigned>(character - 'A' + 10);
    else return std::nullopt;
    if (digit >= base) return std::nullopt;
    if (value > (largest - digit) / base) return std::nullopt;
    value = value * base + digit;
  }
  if (negative && value != 0) return std::nullopt;
  return value;
}

Result<std::uint64_t> read_size(const YAML::Node& node, const std::string& path) {
  // A quoted scalar or one tagged as anything but an integer is text, however it looks.
  const std::string& tag = node.Tag();
  if (node.IsScalar() && (tag == "?" || tag == "tag:yaml.org,2002:int")) {
    if (auto value = core_schema_unsigned(node.Scalar())) return *value;
  }
  return type_error(path, "a non-negative integer that fits in 64 bits", node);
}

// The values of the wanted keys of one mapping, in the order asked for. Other keys are
// skipped; any key twice and any wanted key missing fail.
template <std::size_t Count>
Result<std::array<YAML::Node, Count>> read_mapping(const YAML::Node& node, const std::string& path,
                                                   const std::array<std::string_view, Count>& keys) {
  std::string where = path.empty() ? "the document" : path;
  if (!node.IsMap()) return type_error(where, "a mapping", node);
  std::array<YAML::Node, Count> values;
  std::array<bool, Count> found{};
  std::set<std::pair<int, std::string>> seen;
  for (const auto& pair : node) {
    // The iterator hands out pairs by value; copies of nodes are cheap handles.
    YAML::Node key = pair.first;
    if (!key.IsScalar() && !key.IsNull()) continue;  // a complex key is never one of ours
    std::string text = key.IsScalar() ? key.Scalar() : "~";
    if (!seen.emplace(static_cast<int>(key.Type()), text).second) {
      return fail((path.empty() ? "" : path + ": ") + "duplicate key " + util::quoted(text) + position(key.Mark()));
    }
    if (!key.IsScalar()) continue;
    for (std::size_t index = 0; index < Count; ++index) {
      if (text == keys[index]) {
        values[index] = pair.second;
        found[index] = true;
      }
    }
  }
  for (std::size_t index = 0; index < Count; ++index) {
    if (!found[index]) {
      return fail((path.empty() ? "" : path + ": ") + "missing key " + util::quoted(keys[index]) +
                  (path.empty() ? "" : " in the mapping") + position(node.Mark()));
    }
  }
  return values;
}

std::string child(const std::string& path, std::string_view key) { return path.empty() ? std::string(key) : path + "." + std::string(key); }

template <class Record, class ReadOne>
Result<std::vector<Record>> read_list(const YAML::Node& node, const std::string& path, ReadOne read_one) {
  if (!node.IsSequence()) return type_error(path, "a sequence", node);
  std::vector<Record> records;
  records.reserve(node.size());
  for (std::size_t index = 0; index < node.size(); ++index) {
    auto record = read_one(node[index], path + "[" + std::to_string(index) + "]");
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

Result<FileEntry> read_file_entry(std::string_view source, const YAML::Node& node, const std::string& path) {
  auto values = read_mapping<3>(node, path, {"url", "sha512", "size"});
  if (!values) return std::unexpected(values.error());
  auto& [url, sha512, size] = *values;
  FileEntry entry;
  auto url_text = read_text(source, url, child(path, "url"));
  if (!url_text) return std::unexpected(url_text.error());
  auto sha512_text = read_text(source, sha512, child(path, "sha512"));
  if (!sha512_text) return std::unexpected(sha512_text.error());
  auto size_value = read_size(size, child(path, "size"));
  if (!size_value) return std::unexpected(size_value.error());
  return FileEntry{std::move(*url_text), std::move(*sha512_text), *size_value};
}

Result<Component> read_component(std::string_view source, const YAML::Node& node, const std::string& path) {
  auto values = read_mapping<5>(node, path, {"role", "version", "url", "md5", "size"});
  if (!values) return std::unexpected(values.error());
  auto& [role, version, url, md5, size] = *values;
  Component component;
  for (auto [target, value, key] : {std::tuple{&component.role, &role, "role"}, std::tuple{&component.version, &version, "version"},
                                    std::tuple{&component.url, &url, "url"}, std::tuple{&component.md5, &md5, "md5"}}) {
    auto text = read_text(source, *value, child(path, key));
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto size_value = read_size(size, child(path, "size"));
  if (!size_value) return std::unexpected(size_value.error());
  component.size = *size_value;
  // The role becomes a folder that installation deletes and replaces: it must stay one
  // plain name inside the component directory.
  if (std::string problem = role_problem(component.role); !problem.empty()) {
    return fail(child(path, "role") + ": unusable role " + util::quoted(component.role) + ": " + problem + position(role.Mark()));
  }
  return component;
}

Result<Config> read_document(std::string_view source, const YAML::Node& document) {
  if (document.IsNull()) return fail("missing key \"version\": the document is empty");
  auto values = read_mapping<3>(document, "", {"version", "files", "componments"});
  if (!values) return std::unexpected(values.error());
  auto& [version, files, componments] = *values;
  Config config;
  auto version_text = read_text(source, version, "version");
  if (!version_text) return std::unexpected(version_text.error());
  config.version = std::move(*version_text);
  auto file_entries = read_list<FileEntry>(files, "files", [&](const YAML::Node& node, const std::string& path) {
    return read_file_entry(source, node, path);
  });
  if (!file_entries) return std::unexpected(file_entries.error());
  config.files = std::move(*file_entries);
  auto components = read_list<Component>(componments, "componments", [&](const YAML::Node& node, const std::string& path) {
    return read_component(source, node, path);
  });
  if (!components) return std::unexpected(components.error());
  config.componments = std::move(*components);
  return config;
}

// yaml-cpp 0.7 never finishes some malformed documents: a "," outside any flow collection
// at the start of a document or after a block sequence (",", ",a", "- a\n,") makes it emit
// empty nodes or empty documents without end, and LoadAll keeps them all until memory runs
// out. A first pass counts the parser's events and stops once there are more than any
// document of that length can hold (an event takes at least one character, a few at most
// share one).
class EventLimit final : public YAML::EventHandler {
 public:
  explicit EventLimit(std::size_t limit) : limit_(limit) {}
  struct Exceeded {
    YAML::Mark mark;
  };

  void OnDocumentStart(const YAML::Mark& mark) override { count(mark); }
  void OnDocumentEnd() override { count(last_mark_); }
  void OnNull(const YAML::Mark& mark, YAML::anchor_t) override { count(mark); }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t) override { count(mark); }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t, const std::string&) override { count(mark); }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(mark);
  }
  void OnSequenceEnd() override { count(last_mark_); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    count(mark);
  }
  void OnMapEnd() override { count(last_mark_); }

 private:
  void count(const YAML::Mark& mark) {
    last_mark_ = mark;
    if (++events_ > limit_) throw Exceeded{mark};
  }
  std::size_t limit_;
  std::size_t events_ = 0;
  YAML::Mark last_mark_ = YAML::Mark::null_mark();
};

Result<void> check_that_reading_ends(const std::string& text) {
  std::istringstream stream(text);
  EventLimit limit(4 * text.size() + 16);
  try {
    YAML::Parser parser(stream);
    while (parser.HandleNextDocument(limit)) {
    }
  } catch (const EventLimit::Exceeded& exceeded) {
    return fail("invalid YAML" + position(exceeded.mark) + ": the document does not end where its text does");
  } catch (const YAML::Exception&) {
    // The reading proper reports this error with its position.
  }
  return {};
}

}  // namespace

std::string role_problem(std::string_view role) {
  if (role.empty()) return "it is empty";
  if (role == "." || role == "..") return "it names a folder above or at the component directory";
  if (role.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return "it holds a path separator or a NUL character";
  return "";
}

Result<Config> read_config(std::string_view yaml_text) {
  std::string text(yaml_text);
  if (auto ends = check_that_reading_ends(text); !ends) return std::unexpected(ends.error());
  std::vector<YAML::Node> documents;
  try {
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& error) {
    return fail("invalid YAML" + position(error.mark) + ": " + error.msg);
  }
  if (documents.empty()) return fail("missing key \"version\": the document is empty");
  if (documents.size() > 1) {
    return fail("more than one YAML document: a second one begins" + position(documents[1].Mark()));
  }
  return read_document(yaml_text, documents.front());
}

}  // namespace loftwise::parser

#include "feed/feed.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <tuple>
#include <utility>

#include "feed/yaml_tree.hpp"
#include "util/text.hpp"

namespace loftwise::parser {
namespace {

// yaml-cpp is lenient where the feed must be strict (duplicate keys, YAML 1.1 integers, extra
// documents), so it only reads the document into a tree; every rule of the feed is checked
// here.

std::string describe(const YamlNode& node) {
  switch (node.kind()) {
    case YamlKind::mapping: return "a mapping";
    case YamlKind::sequence: return "a sequence";
    case YamlKind::null: return "null";
    case YamlKind::scalar: return "the scalar " + util::quoted(node.scalar());
  }
  return "nothing";
}

std::unexpected<Error> type_error(const std::string& path, const std::string& expected, const YamlNode& node) {
  return fail(path + ": expected " + expected + ", found " + describe(node) + yaml_position(node.mark()));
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

Result<std::string> read_text(std::string_view source, const YamlNode& node, const std::string& path) {
  if (node.kind() == YamlKind::scalar) return std::string(node.scalar());
  if (node.kind() == YamlKind::null) return literal_null_text(source, node.mark());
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

Result<std::uint64_t> read_size(const YamlNode& node, const std::string& path) {
  // A quoted scalar or one tagged as anything but an integer is text, however it looks.
  if (node.kind() == YamlKind::scalar && node.tag() != ScalarTag::other) {
    if (auto value = core_schema_unsigned(node.scalar())) return *value;
  }
  return type_error(path, "a non-negative integer that fits in 64 bits", node);
}

// A key as far as duplicates go: a null key ("~", "null", or nothing) is another key than
// the text "~"; a collection as a key is never one of ours and is not compared.
struct KeyIdentity {
  YamlKind kind;
  std::string_view text;
  std::size_t pair;
};

// The pair whose key an earlier pair already has, the first such in the mapping's order.
std::optional<KeyIdentity> first_repeated_key(const YamlNode& mapping) {
  std::vector<KeyIdentity> keys;
  keys.reserve(mapping.size());
  for (std::size_t pair = 0; pair < mapping.size(); ++pair) {
    YamlNode key = mapping.key(pair);
    if (key.kind() == YamlKind::scalar) keys.push_back({key.kind(), key.scalar(), pair});
    if (key.kind() == YamlKind::null) keys.push_back({key.kind(), "~", pair});
  }
  // Sorted, equal keys stand together in the order they were written; the second of each run
  // repeats an earlier key.
  auto order = [](const KeyIdentity& left, const KeyIdentity& right) {
    return std::tie(left.kind, left.text, left.pair) < std::tie(right.kind, right.text, right.pair);
  };
  std::sort(keys.begin(), keys.end(), order);
  std::optional<KeyIdentity> first;
  for (std::size_t index = 1; index < keys.size(); ++index) {
    const KeyIdentity& key = keys[index];
    if (key.kind == keys[index - 1].kind && key.text == keys[index - 1].text && (!first || key.pair < first->pair)) first = key;
  }
  return first;
}

// The values of the wanted keys of one mapping, in the order asked for. Other keys are
// skipped; any key twice and any wanted key missing fail.
template <std::size_t Count>
Result<std::array<YamlNode, Count>> read_mapping(const YamlNode& node, const std::string& path,
                                                 const std::array<std::string_view, Count>& keys) {
  std::string where = path.empty() ? "the document" : path;
  if (node.kind() != YamlKind::mapping) return type_error(where, "a mapping", node);
  if (auto repeated = first_repeated_key(node)) {
    return fail((path.empty() ? "" : path + ": ") + "duplicate key " + util::quoted(repeated->text) +
                yaml_position(node.key(repeated->pair).mark()));
  }
  std::array<YamlNode, Count> values;
  std::array<bool, Count> found{};
  for (std::size_t pair = 0; pair < node.size(); ++pair) {
    YamlNode key = node.key(pair);
    if (key.kind() != YamlKind::scalar) continue;
    for (std::size_t index = 0; index < Count; ++index) {
      if (key.scalar() == keys[index]) {
        values[index] = node.value(pair);
        found[index] = true;
      }
    }
  }
  for (std::size_t index = 0; index < Count; ++index) {
    if (!found[index]) {
      return fail((path.empty() ? "" : path + ": ") + "missing key " + util::quoted(keys[index]) +
                  (path.empty() ? "" : " in the mapping") + yaml_position(node.mark()));
    }
  }
  return values;
}

std::string child(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

template <class Record, class ReadOne>
Result<std::vector<Record>> read_list(const YamlNode& node, const std::string& path, ReadOne read_one) {
  if (node.kind() != YamlKind::sequence) return type_error(path, "a sequence", node);
  std::vector<Record> records;
  records.reserve(node.size());
  for (std::size_t index = 0; index < node.size(); ++index) {
    auto record = read_one(node.item(index), path + "[" + std::to_string(index) + "]");
    if (!record) return std::unexpected(record.error());
    records.push_back(std::move(*record));
  }
  return records;
}

// The value of an optional key of a mapping whose keys read_mapping has already checked.
std::optional<YamlNode> optional_value(const YamlNode& mapping, std::string_view key) {
  for (std::size_t pair = 0; pair < mapping.size(); ++pair) {
    if (mapping.key(pair).kind() == YamlKind::scalar && mapping.key(pair).scalar() == key) return mapping.value(pair);
  }
  return std::nullopt;
}

Result<std::optional<std::string>> read_optional_text(std::string_view source, const YamlNode& mapping, const std::string& path,
                                                      std::string_view key) {
  auto value = optional_value(mapping, key);
  if (!value) return std::optional<std::string>();
  auto text = read_text(source, *value, child(path, key));
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// The optional "mirrors:" of a file or component: a sequence of addresses (text), empty
// when the key is missing.
Result<std::vector<std::string>> read_mirrors(std::string_view source, const YamlNode& mapping, const std::string& path) {
  auto value = optional_value(mapping, "mirrors");
  if (!value) return std::vector<std::string>();
  return read_list<std::string>(*value, child(path, "mirrors"),
                                [&](const YamlNode& node, const std::string& where) { return read_text(source, node, where); });
}

Result<FileEntry> read_file_entry(std::string_view source, const YamlNode& node, const std::string& path) {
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
  auto arch = read_optional_text(source, node, path, "arch");
  if (!arch) return std::unexpected(arch.error());
  auto mirrors = read_mirrors(source, node, path);
  if (!mirrors) return std::unexpected(mirrors.error());
  return FileEntry{std::move(*url_text), std::move(*sha512_text), *size_value, std::move(*arch), std::move(*mirrors)};
}

Result<Component> read_component(std::string_view source, const YamlNode& node, const std::string& path) {
  auto values = read_mapping<5>(node, path, {"role", "version", "url", "md5", "size"});
  if (!values) return std::unexpected(values.error());
  auto& [role, version, url, md5, size] = *values;
  Component component;
  for (auto [target, value, key] :
       {std::tuple{&component.role, &role, "role"}, std::tuple{&component.version, &version, "version"},
        std::tuple{&component.url, &url, "url"}, std::tuple{&component.md5, &md5, "md5"}}) {
    auto text = read_text(source, *value, child(path, key));
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  auto size_value = read_size(size, child(path, "size"));
  if (!size_value) return std::unexpected(size_value.error());
  component.size = *size_value;
  auto mirrors = read_mirrors(source, node, path);
  if (!mirrors) return std::unexpected(mirrors.error());
  component.mirrors = std::move(*mirrors);
  // The role becomes a folder that installation deletes and replaces: it must stay one
  // plain name inside the component directory.
  if (std::string problem = role_problem(component.role); !problem.empty()) {
    return fail(child(path, "role") + ": unusable role " + util::quoted(component.role) + ": " + problem +
                yaml_position(role.mark()));
  }
  return component;
}

// The role names the component everywhere after reading: its folder, its progress, its
// entry in componments.json and the alternate lookup. "installer" is the product archive's,
// which retrieval appends; a listed component of that name would be unpacked in its place.
Result<> check_roles(const std::vector<Component>& components) {
  for (std::size_t index = 0; index < components.size(); ++index) {
    const std::string& role = components[index].role;
    std::string path = "componments[" + std::to_string(index) + "].role";
    if (role == "installer") {
      return fail(path + ": the role \"installer\" is the product archive's own; no component may take it");
    }
    for (std::size_t earlier = 0; earlier < index; ++earlier) {
      if (components[earlier].role == role) {
        return fail(path + ": the role " + util::quoted(role) + " is taken already by componments[" + std::to_string(earlier) +
                    "]");
      }
    }
  }
  return {};
}

Result<Config> read_document(std::string_view source, const YamlNode& document) {
  if (document.kind() == YamlKind::null) return fail("missing key \"version\": the document is empty");
  auto values = read_mapping<3>(document, "", {"version", "files", "componments"});
  if (!values) return std::unexpected(values.error());
  auto& [version, files, componments] = *values;
  Config config;
  auto version_text = read_text(source, version, "version");
  if (!version_text) return std::unexpected(version_text.error());
  config.version = std::move(*version_text);
  auto file_entries = read_list<FileEntry>(
      files, "files", [&](const YamlNode& node, const std::string& path) { return read_file_entry(source, node, path); });
  if (!file_entries) return std::unexpected(file_entries.error());
  config.files = std::move(*file_entries);
  auto components = read_list<Component>(componments, "componments", [&](const YamlNode& node, const std::string& path) {
    return read_component(source, node, path);
  });
  if (!components) return std::unexpected(components.error());
  config.componments = std::move(*components);
  if (auto roles = check_roles(config.componments); !roles) return std::unexpected(roles.error());
  for (auto [target, key] : {std::pair{&config.appId, "appId"}, std::pair{&config.minimumSystemVersion, "minimumSystemVersion"},
                             std::pair{&config.expires, "expires"}}) {
    auto text = read_optional_text(source, document, "", key);
    if (!text) return std::unexpected(text.error());
    *target = std::move(*text);
  }
  return config;
}

}  // namespace

std::string role_problem(std::string_view role) {
  if (role.empty()) return "it is empty";
  if (role == "." || role == "..") return "it names a folder above or at the component directory";
  if (role.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "it holds a path separator or a NUL character";
  return "";
}

Result<Config> read_config(std::string_view yaml_text) {
  auto tree = read_first_yaml_document(yaml_text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->has_document()) return fail("missing key \"version\": the document is empty");
  return read_document(yaml_text, tree->root());
}

}  // namespace loftwise::parser

#pragma once
// The release feed ("latest-mac.yml") in memory: the release version, the product's files
// (the first is the product archive) and the extra components. Plain values, copied whole
// wherever they go.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::parser {

struct FileEntry {
  std::string url;     // absolute, or relative to the feed's own location
  std::string sha512;  // base64 with padding
  std::uint64_t size = 0;
  // "x64", "arm64" or "universal" as the feed writes it; without it the file's name tells
  // (product_choice.hpp). Other text is kept and matches no machine.
  std::optional<std::string> arch = std::nullopt;
  // Further addresses of the same bytes ("mirrors:"), tried in order when an address fails;
  // absolute or relative like `url`. Readers that know no such key skip it.
  std::vector<std::string> mirrors = {};
  bool operator==(const FileEntry&) const = default;
};

struct Component {
  std::string role;     // also the name of the component's folder, so it is checked when read
  std::string version;
  std::string url;
  std::string md5;      // 32 hex digits (MD5), other text (base64 SHA-512), or empty (not verified)
  std::uint64_t size = 0;
  std::vector<std::string> mirrors = {};  // as FileEntry's
  bool operator==(const Component&) const = default;
};

struct Config {
  std::string version;
  std::vector<FileEntry> files;
  std::vector<Component> componments;
  // Optional keys, written by the vendor's release tool; feeds made before it lack them. The
  // names are the feed's keys.
  std::optional<std::string> appId = std::nullopt;                 // the product's application identifier
  std::optional<std::string> minimumSystemVersion = std::nullopt;  // "12.0": the oldest macOS the release runs on
  std::optional<std::string> expires = std::nullopt;               // "YYYY-MM-DDTHH:MM:SSZ": no use after then
  bool operator==(const Config&) const = default;
};

// Reads a feed document strictly: one document whose top is a mapping; unknown keys skipped
// at every level; a duplicate key, a missing key, a size that is not a non-negative 64-bit
// YAML integer, a role that is not a plain folder name, a component taking the role
// "installer" (the product archive's) or two components with one role fail the whole
// document. Text
// fields keep the scalar's literal text ("2.10" stays "2.10"; an empty value gives "", and
// "~" or "null" written out stay those words). The error names the key and the position.
Result<Config> read_config(std::string_view yaml_text);

// Why a role cannot name a component folder ("" when it can): empty, ".", "..", or holding
// "/", "\" or a NUL character.
std::string role_problem(std::string_view role);

}  // namespace loftwise::parser

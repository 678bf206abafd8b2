#include "install/version_record.hpp"

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "feed/release_version.hpp"
#include "install/component_record.hpp"

namespace loftwise::install {

std::optional<std::string> read_recorded_version(const std::filesystem::path& record_file) {
  std::ifstream file(record_file, std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  auto value = nlohmann::json::parse(text.str(), nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  auto version = value.find("version");
  if (version == value.end() || !version->is_string()) return std::nullopt;
  return version->get<std::string>();
}

Result<> record_installed_version(const std::filesystem::path& record_file, std::string_view version) {
  auto installed = parser::read_release_version(version);
  if (!installed) return {};  // no order to keep; what is recorded stays
  if (auto recorded = read_recorded_version(record_file)) {
    auto recorded_version = parser::read_release_version(*recorded);
    if (recorded_version && parser::compare_release_versions(*installed, *recorded_version) != std::strong_ordering::greater) {
      return {};
    }
  }
  nlohmann::ordered_json value;
  value["version"] = std::string(version);
  return replace_file(record_file, value.dump());
}

}  // namespace loftwise::install

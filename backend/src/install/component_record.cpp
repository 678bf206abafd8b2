/*
 * Turns the installed components into the JSON text of the record file and hands it to
 * util::replace_file. write_components_json first gathers the components by role, giving each copy
 * its installed location in place of the path it came with, then serialises them one by one. For
 * "node_modules" that location depends on what is on disk, so the components must be in place
 * before the record is written.
 */
#include "install/component_record.hpp"

#include <nlohmann/json.hpp>
#include <unordered_map>

#include "util/file_replacement.hpp"

namespace loftwise::install {
namespace {

// Compact, "/" and non-ASCII as they are; invalid UTF-8 throws, which becomes the error.
std::string dump(const nlohmann::ordered_json& value) { return value.dump(); }

// ordered_json keeps insertion order, so the order of these assignments is the member order of the
// text.
nlohmann::ordered_json as_json(const download::LocalComponent& component) {
  nlohmann::ordered_json value;
  value["role"] = component.role;
  value["version"] = component.version;
  value["size"] = component.size;
  value["md5"] = component.md5;
  value["path"] = component.path ? nlohmann::ordered_json(*component.path) : nlohmann::ordered_json(nullptr);
  return value;
}

}  // namespace

std::filesystem::path installed_component_location(const std::filesystem::path& component_dir, const std::string& role) {
  auto location = component_dir / role;
  if (role == "node_modules") {
    std::error_code error;
    // With the error_code overload a failed query does not throw but yields false, and so also
    // leads to the .asar name.
    if (!std::filesystem::exists(location, error)) return component_dir / "node_modules.asar";
  }
  return location;
}

std::string to_json(const download::LocalComponent& component) { return dump(as_json(component)); }

Result<> write_components_json(const std::filesystem::path& record_file, const std::filesystem::path& component_dir,
                               std::span<const download::LocalComponent> components) {
  std::unordered_map<std::string, download::LocalComponent> installed;
  for (const auto& component : components) {
    installed.insert_or_assign(component.role,
                               download::LocalComponent{component.role, component.version, component.size, component.md5,
                                                        installed_component_location(component_dir, component.role).string()});
  }

  std::string text = "{";
  // The whole text is built before the file is touched: a role or version that is not valid UTF-8
  // leaves the existing record as it was.
  try {
    for (const auto& [role, component] : installed) {
      if (text.size() > 1) text += ',';
      text += dump(nlohmann::ordered_json(role));
      text += ':';
      text += to_json(component);
    }
  } catch (const nlohmann::json::exception& error) {
    return fail(ErrorKind::disk, error.what());
  }
  text += '}';
  return util::replace_file(record_file, text);
}

}  // namespace loftwise::install

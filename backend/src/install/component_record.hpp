#pragma once
// One obtained component, and the record file of the installed ones.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

#include "download/local_component.hpp"
#include "util/error.hpp"

namespace loftwise::install {

// Where an installed component lives: the component folder joined with its role; for
// "node_modules", when nothing of that name exists, the "node_modules.asar" package that
// installation renamed into place.
std::filesystem::path installed_component_location(const std::filesystem::path& component_dir, const std::string& role);

// {"role":..,"version":..,"size":..,"md5":..,"path":..}, compact, in that member order.
std::string to_json(const download::LocalComponent& component);

// Writes "componments.json": one compact object with a member per role (a later component
// of the same role wins), each with its installed location as path. The members come in a
// hash map's order, which readers must not rely on. The file is replaced as a whole
// (util::replace_file): never written in place, nor through a link planted at its path.
Result<> write_components_json(const std::filesystem::path& record_file, const std::filesystem::path& component_dir,
                               std::span<const download::LocalComponent> components);

}  // namespace loftwise::install

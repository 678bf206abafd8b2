#pragma once
// The per-user folders of an installed product.
#include <filesystem>
#include <string_view>

#include "util/error.hpp"
#include "util/text.hpp"

namespace loftwise::util {

// The user's data folder joined with the product's display name; not created here.
// Fails with "Could not find app data directory" when the user has no data folder.
Result<std::filesystem::path> get_appdata_dir(std::string_view name);

// Gives the path back once something exists there (of whatever kind), creating the
// directory and its missing parents when nothing does.
Result<std::filesystem::path> make_dir_exist(std::filesystem::path path);

}  // namespace loftwise::util

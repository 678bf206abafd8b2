#pragma once
// The per-user folders of an installed product.
#include <filesystem>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::util {

// True for a name that stays one folder or file name when joined to a path: not empty, not
// "." or "..", and without "/" or NUL. Product names and identifiers come from the page and
// become folder names (one of which may be removed with administrator rights).
bool is_single_folder_name(std::string_view name);

// The user's data folder joined with the product's display name; not created here.
// Fails with "Could not find app data directory" when the user has no data folder.
Result<std::filesystem::path> get_appdata_dir(std::string_view name);

// Gives the path back once something exists there (of whatever kind), creating the
// directory and its missing parents when nothing does.
Result<std::filesystem::path> make_dir_exist(std::filesystem::path path);

}  // namespace loftwise::util

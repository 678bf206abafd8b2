#pragma once
// Small text helpers shared by several modules.
#include <string>
#include <string_view>

namespace loftwise::util {

bool is_valid_utf8(std::string_view text);

// The path in the quoted debug form of the logs: between double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text);

// True for a name that stays one folder or file name when joined to a path: not empty, not
// "." or "..", and without "/" or NUL. Product names and identifiers come from the page and
// become folder names (one of which may be removed with administrator rights).
bool is_single_folder_name(std::string_view name);

}  // namespace loftwise::util

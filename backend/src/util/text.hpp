#pragma once
// Small text helpers shared by several modules.
#include <string>
#include <string_view>

namespace loftwise::util {

bool is_valid_utf8(std::string_view text);

// The path in the quoted debug form of the logs: between double quotes, with quotes,
// backslashes and control characters escaped.
std::string quoted(std::string_view text);

}  // namespace loftwise::util

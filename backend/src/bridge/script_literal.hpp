#pragma once
// Text placed into a script that a window runs.
#include <string>
#include <string_view>

namespace loftwise::bridge {

// The text as a double-quoted script string literal that no text can break out of.
std::string script_string_literal(std::string_view text);

}  // namespace loftwise::bridge

#pragma once
// The opener a test chose in place of the system's, shared by both systems' opener code.
#include <filesystem>
#include <optional>

namespace loftwise::platform {

// The program use_opener chose, if any.
std::optional<std::filesystem::path> chosen_opener();

}  // namespace loftwise::platform

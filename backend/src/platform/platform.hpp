#pragma once
// Everything that differs between the operating systems: where things live and how system
// commands are run. linux.cpp is built on Linux, macos.cpp on macOS; the pure parts of
// both are compiled everywhere so that they can be tested here.
#include <filesystem>
#include <optional>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::platform {

// The user's home folder, or nothing when it cannot be determined.
std::optional<std::filesystem::path> home_dir();

// The user's data folder (Linux: ${XDG_DATA_HOME:-$HOME/.local/share}).
std::optional<std::filesystem::path> user_data_dir();

// The folder of the installer's log file for a bundle identifier
// (Linux: ${XDG_STATE_HOME:-$HOME/.local/state}/<identifier>).
std::optional<std::filesystem::path> log_dir(std::string_view bundle_identifier);

// Where applications are installed (Linux: $HOME/Applications).
std::optional<std::filesystem::path> applications_dir();

// The folder that holds our own executable (and the 7z beside it).
std::filesystem::path executable_dir();

}  // namespace loftwise::platform

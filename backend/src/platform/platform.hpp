#pragma once
// Everything that differs between the operating systems: where things live and how system
// commands are run. linux.cpp is built on Linux, macos.cpp on macOS; the pure parts of
// both are compiled everywhere so that they can be tested here.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/portable_administrator.hpp"
#include "platform/portable_code_signature.hpp"
#include "platform/portable_machine.hpp"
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

// Programs we start are named by absolute path, never looked up on PATH: whoever can change
// our environment must not choose the program that opens the application or that the
// administrator prompt runs as root.
inline constexpr std::string_view remove_program = "/bin/rm";
inline constexpr std::string_view move_program = "/bin/mv";

// The desktop's opener (Linux: /usr/bin/xdg-open, macOS: /usr/bin/open).
std::filesystem::path opener_program();
// For tests only: runs `program` in place of the system's opener; nothing resets it but
// another call (std::nullopt goes back to the system's).
void use_opener(std::optional<std::filesystem::path> program);

// Opens an installed application (or any path) the way the desktop would, with the opener
// above, started directly and waited for. Fails when the opener cannot be started or
// reports failure; callers that only try their best ignore the result.
Result<> open_application(const std::filesystem::path& path);

// The program and arguments that run `command` with `arguments` as administrator on this
// system, asking the user in the system's own dialog (Linux: /usr/bin/pkexec; macOS:
// /usr/bin/osascript).
AdministratorInvocation administrator_invocation(std::string_view command, const std::vector<std::string>& arguments);

// This machine's processor as the hardware has it (macOS: hw.optional.arm64, so that an
// installer that itself runs translated on an arm64 Mac still sees arm64; Linux: uname),
// and its system.
Machine this_machine();

// The system's version when this system compares it with what a release needs (macOS:
// kern.osproductversion, "14.2.1"); nothing elsewhere, or when it cannot be read.
std::optional<std::string> comparable_system_version();

// The CFBundleShortVersionString of an installed application bundle (macOS: through the
// system's bundle API, which reads binary property lists too; elsewhere from the XML
// Contents/Info.plist); nothing when the bundle, the file or the key is missing or unreadable.
std::optional<std::string> application_version(const std::filesystem::path& bundle);

// Checks the code signature of an application bundle against the requirements (macOS:
// Security.framework, every architecture, nested code and strict validation; the installed
// application's designated requirement when it has one). Linux has no code signatures:
// state `unavailable`.
SignatureFindings check_code_signature(const std::filesystem::path& bundle, const SignatureRequirements& requirements);

}  // namespace loftwise::platform

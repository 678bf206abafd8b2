/*
 * Answers the platform questions for Linux: where the user's data, logs and applications live,
 * where the program sits, which machine it runs on, and how to open a path or prepare a command
 * for administrator rights. The data and log folders come from an XDG variable first and from a
 * folder under HOME second; with neither usable the look-up gives nothing, which the caller has to
 * handle. No state is kept between calls, so a changed environment shows at the next look-up.
 */
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/platform.hpp"
#include "platform/portable_bundle.hpp"
#include "platform/portable_opener.hpp"
#include "util/process.hpp"

namespace loftwise::platform {
namespace {

// Unset, empty and relative values all come back as nothing, so callers need one fallback branch.
// With XDG_DATA_HOME=data and HOME=/home/me, user_data_dir skips the relative value and gives
// /home/me/.local/share.
std::optional<std::filesystem::path> absolute_variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;  // the XDG rules ignore relative paths
  return path;
}

}  // namespace

std::optional<std::filesystem::path> home_dir() { return absolute_variable("HOME"); }

std::optional<std::filesystem::path> user_data_dir() {
  if (auto data = absolute_variable("XDG_DATA_HOME")) return data;
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> log_dir(std::string_view bundle_identifier) {
  if (auto state = absolute_variable("XDG_STATE_HOME")) return *state / bundle_identifier;
  if (auto home = home_dir()) return *home / ".local" / "state" / bundle_identifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> applications_dir() {
  if (auto home = home_dir()) return *home / "Applications";
  return std::nullopt;
}

std::filesystem::path executable_dir() {
  std::error_code error;
  // The kernel keeps this link to the running binary, so the folder doesn't depend on argv[0] or
  // PATH. If it cannot be read, the current directory stands in.
  auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

std::filesystem::path opener_program() { return chosen_opener().value_or("/usr/bin/xdg-open"); }

Result<> open_application(const std::filesystem::path& path) {
  auto outcome =
      util::run_process(opener_program().string(), {path.string()}, {.keep_standard_output = false, .capture_output = false});
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->exit_code != 0) return fail("xdg-open failed, exit status " + util::describe_exit_code(outcome->exit_code));
  return {};
}

AdministratorInvocation administrator_invocation(std::string_view command, const std::vector<std::string>& arguments) {
  return pkexec_invocation(command, arguments);
}

Machine this_machine() {
  utsname names{};
  // A failed uname still gives a Linux machine, with the architecture unknown, so callers have no
  // error to handle.
  if (::uname(&names) != 0) return Machine{Architecture::unknown, OperatingSystem::Linux};
  return Machine{architecture_from_uname(names.machine), OperatingSystem::Linux};
}

// Releases are built for macOS; a Linux system's version says nothing about them.
std::optional<std::string> comparable_system_version() { return std::nullopt; }

std::optional<std::string> application_version(const std::filesystem::path& bundle) {
  std::ifstream file(bundle / "Contents" / "Info.plist", std::ios::binary);
  if (!file) return std::nullopt;
  std::ostringstream text;
  text << file.rdbuf();
  return short_version_from_info_plist(text.str());
}

// Linux bundles carry no code signature: nothing to check, and the caller says so.
SignatureFindings check_code_signature(const std::filesystem::path& /*bundle*/, const SignatureRequirements& /*requirements*/) {
  return {};
}

}  // namespace loftwise::platform

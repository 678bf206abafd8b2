/*
 * Answers the platform questions for macOS: the user's folders, the program's own folder, the
 * hardware and system version, a bundle's version, and how to open a path or prepare a command for
 * administrator rights. The data and log folders are built on home_dir and give nothing when it
 * does, while the applications folder is fixed. System facts come from sysctl and bundle facts
 * from Core Foundation, whose objects are released by hand here.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <mach-o/dyld.h>
#include <sys/sysctl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/platform.hpp"
#include "platform/portable_opener.hpp"
#include "util/process.hpp"

namespace loftwise::platform {

// Without an absolute HOME the user database decides, so a process started with a bare environment
// still finds its folders. A relative path is refused from either source.
std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return std::filesystem::path(home);
  if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir == '/') {
    return std::filesystem::path(entry->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
  if (auto home = home_dir()) return *home / "Library" / "Application Support";
  return std::nullopt;
}

std::optional<std::filesystem::path> log_dir(std::string_view bundle_identifier) {
  if (auto home = home_dir()) return *home / "Library" / "Logs" / bundle_identifier;
  return std::nullopt;
}

std::optional<std::filesystem::path> applications_dir() { return std::filesystem::path("/Applications"); }

std::filesystem::path executable_dir() {
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  // The call above, given no room, only writes the needed size into size; the second call then
  // fills a buffer of that length, with one spare byte that stays NUL.
  std::vector<char> buffer(size + 1, '\0');
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) return std::filesystem::current_path();
  std::error_code error;
  // The reported path may run through symbolic links, so it is resolved before the parent is
  // taken; if that fails, the unresolved path is used.
  auto resolved = std::filesystem::weakly_canonical(std::filesystem::path(buffer.data()), error);
  return (error ? std::filesystem::path(buffer.data()) : resolved).parent_path();
}

std::filesystem::path opener_program() { return chosen_opener().value_or("/usr/bin/open"); }

Result<> open_application(const std::filesystem::path& path) {
  auto outcome =
      util::run_process(opener_program().string(), {path.string()}, {.keep_standard_output = false, .capture_output = false});
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->exit_code != 0) return fail("open failed, exit status " + util::describe_exit_code(outcome->exit_code));
  return {};
}

AdministratorInvocation administrator_invocation(std::string_view command, const std::vector<std::string>& arguments) {
  return osascript_invocation(command, arguments);
}

Machine this_machine() {
  // hw.optional.arm64 is the hardware's, also for a process running translated (whose
  // hw.machine and uname say x86_64); Intel Macs lack it altogether.
  int arm64 = 0;
  std::size_t size = sizeof(arm64);
  // A missing key makes the call fail, so any failure reads as x64.
  bool is_arm64 = ::sysctlbyname("hw.optional.arm64", &arm64, &size, nullptr, 0) == 0 && arm64 == 1;
  return Machine{is_arm64 ? Architecture::arm64 : Architecture::x64, OperatingSystem::Mac};
}

std::optional<std::string> comparable_system_version() {
  char version[64] = {};
  // One byte is held back so that the text ends in a NUL even when the value fills the other 63.
  std::size_t size = sizeof(version) - 1;
  if (::sysctlbyname("kern.osproductversion", version, &size, nullptr, 0) != 0 || version[0] == '\0') return std::nullopt;
  return std::string(version);
}

std::optional<std::string> application_version(const std::filesystem::path& bundle) {
  const std::string path = bundle.string();
  CFURLRef url = ::CFURLCreateFromFileSystemRepresentation(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(path.data()),
                                                           static_cast<CFIndex>(path.size()), true);
  if (url == nullptr) return std::nullopt;
  // Read afresh from the bundle's Info.plist, XML or binary, without the bundle cache that
  // CFBundleCreate keeps for the life of the process.
  CFDictionaryRef info = ::CFBundleCopyInfoDictionaryForURL(url);
  ::CFRelease(url);
  if (info == nullptr) return std::nullopt;
  std::optional<std::string> version;
  CFTypeRef value = ::CFDictionaryGetValue(info, CFSTR("CFBundleShortVersionString"));
  char text[256] = {};
  // A value that is not a string, or whose UTF-8 form exceeds 255 bytes plus the NUL, leaves the
  // version empty. The value belongs to info and is not released on its own; its text must be
  // copied out before info is released.
  if (value != nullptr && ::CFGetTypeID(value) == ::CFStringGetTypeID() &&
      ::CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof(text), kCFStringEncodingUTF8)) {
    version = std::string(text);
  }
  ::CFRelease(info);
  return version;
}

}  // namespace loftwise::platform

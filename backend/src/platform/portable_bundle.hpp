#pragma once
// The macOS application bundle of the installer: where its files go and its Info.plist.
// Pure text and path building, compiled on every system so that it is tested here; the Mac
// build runs it through backend/tools/bundle_info.cpp.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::platform {

// Paths relative to the folder that holds the bundle.
struct BundleLayout {
  std::filesystem::path bundle;      // "<installer name>.app"
  std::filesystem::path executable;  // bundle/Contents/MacOS/<installer name>
  std::filesystem::path archiver;    // bundle/Contents/MacOS/7z, beside the executable
  std::filesystem::path info_plist;  // bundle/Contents/Info.plist
  std::filesystem::path resources;   // bundle/Contents/Resources
};

// Fails for a name that cannot be one file name (empty, ".", "..", or holding "/" or NUL).
Result<BundleLayout> bundle_layout(std::string_view installer_name);

struct BundleInfo {
  std::string name;        // the installer's name: "Sonvera Stream Recorder Installer"
  std::string identifier;  // "com.sonvera.streamrec.converter.installer"
  std::string version;     // "1.1.3"
  std::string executable;  // the file name in Contents/MacOS
  std::string minimum_system_version = "11.0";
};

// The Info.plist (XML property list) of the bundle. Fails when macOS would refuse a value:
// an identifier of other characters than letters, digits, "-" and ".", or a version that
// is not one to three whole numbers separated by dots.
Result<std::string> info_plist(const BundleInfo& info);

// The text of CFBundleShortVersionString in an XML property list (the form info_plist
// writes and most bundles ship): the <string> right after that <key> in the top dictionary,
// with XML's character references resolved. Nothing for a binary property list, a missing
// key or a value that is not one string.
std::optional<std::string> short_version_from_info_plist(std::string_view plist);

}  // namespace loftwise::platform

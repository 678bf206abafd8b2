#include "platform/portable_bundle.hpp"

#include <cctype>

namespace loftwise::platform {
namespace {

bool valid_identifier(std::string_view identifier) {
  if (identifier.empty()) return false;
  for (unsigned char character : identifier) {
    if (!std::isalnum(character) && character != '-' && character != '.') return false;
  }
  return true;
}

// "1", "1.1" or "1.1.3": what CFBundleVersion and LSMinimumSystemVersion accept.
bool valid_version(std::string_view version) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    auto dot = version.find('.', start);
    auto part = version.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (part.empty() || part.size() > 9) return false;
    for (unsigned char digit : part) {
      if (!std::isdigit(digit)) return false;
    }
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts <= 3;
}

std::string xml_text(std::string_view text) {
  std::string escaped;
  for (char character : text) {
    switch (character) {
      case '&': escaped += "&amp;"; break;
      case '<': escaped += "&lt;"; break;
      case '>': escaped += "&gt;"; break;
      case '"': escaped += "&quot;"; break;
      case '\'': escaped += "&apos;"; break;
      default: escaped += character;
    }
  }
  return escaped;
}

void add_string(std::string& plist, std::string_view key, std::string_view value) {
  plist += "\t<key>" + xml_text(key) + "</key>\n\t<string>" + xml_text(value) + "</string>\n";
}

}  // namespace

Result<BundleLayout> bundle_layout(std::string_view installer_name) {
  if (installer_name.empty() || installer_name == "." || installer_name == ".." ||
      installer_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail("not a bundle name: " + std::string(installer_name));
  }
  std::filesystem::path bundle = std::string(installer_name) + ".app";
  std::filesystem::path contents = bundle / "Contents";
  return BundleLayout{bundle, contents / "MacOS" / std::string(installer_name), contents / "MacOS" / "7z",
                      contents / "Info.plist", contents / "Resources"};
}

Result<std::string> info_plist(const BundleInfo& info) {
  if (!valid_identifier(info.identifier)) return fail("not a bundle identifier: " + info.identifier);
  if (!valid_version(info.version)) return fail("not a bundle version: " + info.version);
  if (!valid_version(info.minimum_system_version)) return fail("not a system version: " + info.minimum_system_version);
  if (info.name.empty() || info.executable.empty()) return fail("the bundle needs a name and an executable");
  std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n<dict>\n";
  add_string(plist, "CFBundleDevelopmentRegion", "en");
  add_string(plist, "CFBundleDisplayName", info.name);
  add_string(plist, "CFBundleExecutable", info.executable);
  add_string(plist, "CFBundleIdentifier", info.identifier);
  add_string(plist, "CFBundleInfoDictionaryVersion", "6.0");
  add_string(plist, "CFBundleName", info.name);
  add_string(plist, "CFBundlePackageType", "APPL");
  add_string(plist, "CFBundleShortVersionString", info.version);
  add_string(plist, "CFBundleVersion", info.version);
  add_string(plist, "LSMinimumSystemVersion", info.minimum_system_version);
  // The demo's release server and tracking pages are on 127.0.0.1 over plain HTTP; App
  // Transport Security keeps refusing plain HTTP to every other host.
  plist += "\t<key>NSAppTransportSecurity</key>\n\t<dict>\n\t\t<key>NSAllowsLocalNetworking</key>\n\t\t<true/>\n\t</dict>\n";
  plist += "\t<key>NSHighResolutionCapable</key>\n\t<true/>\n";
  add_string(plist, "NSPrincipalClass", "NSApplication");
  plist += "\t<key>NSSupportsAutomaticGraphicsSwitching</key>\n\t<true/>\n";
  plist += "</dict>\n</plist>\n";
  return plist;
}

}  // namespace loftwise::platform

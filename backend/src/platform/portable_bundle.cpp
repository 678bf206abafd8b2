/*
 * Writes the Info.plist of an application bundle, reads the short version back out of one, and
 * works out the paths inside a bundle. Writing checks the fields first and then appends escaped
 * key and value pairs; reading pulls tags and text one at a time from a small scanner and tracks
 * how deep it is in dictionaries. Refused input comes back as a failure from the writing and path
 * functions, and as nothing from the reading one. No state is kept between calls.
 */
#include "platform/portable_bundle.hpp"

#include <cctype>

namespace loftwise::platform {
namespace {

bool valid_identifier(std::string_view identifier) {
  if (identifier.empty()) return false;
  // Unsigned, because std::isalnum is undefined for negative values, which the bytes of non-ASCII
  // text are where char is signed.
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
    // An empty part covers an empty version, a leading or trailing dot and two dots in a row. For
    // "1." the next start is 2, the end of the text, where substr still works and gives an empty
    // part. At most nine digits keep a part at or below 999999999, which fits 32 bits.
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

// XML's five named references and numeric ones; nothing for any other "&".
std::optional<std::string> xml_unescaped(std::string_view text) {
  std::string plain;
  while (!text.empty()) {
    // Without a further ampersand the position is npos, so the substr below copies the whole rest
    // before the loop ends.
    auto amp = text.find('&');
    plain += text.substr(0, amp);
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp);
    auto semicolon = text.find(';');
    if (semicolon == std::string_view::npos) return std::nullopt;
    std::string_view name = text.substr(1, semicolon - 1);
    text.remove_prefix(semicolon + 1);
    if (name == "amp") plain += '&';
    else if (name == "lt") plain += '<';
    else if (name == "gt") plain += '>';
    else if (name == "quot") plain += '"';
    else if (name == "apos") plain += '\'';
    else if (name.starts_with('#')) {
      bool hex = name.size() > 1 && (name[1] == 'x' || name[1] == 'X');
      std::string_view digits = name.substr(hex ? 2 : 1);
      unsigned long code = 0;
      if (digits.empty()) return std::nullopt;
      for (char digit : digits) {
        int value = std::isdigit(static_cast<unsigned char>(digit))           ? digit - '0'
                    : hex && std::isxdigit(static_cast<unsigned char>(digit)) ? std::tolower(digit) - 'a' + 10
                                                                              : -1;
        // Testing the code before it is multiplied keeps it from overflowing on a long run of
        // digits: it can reach at most 0x10FFFF * 16 + 15 = 17825791. The last digit can still
        // push it past the Unicode limit, hence the second test after the loop.
        if (value < 0 || code > 0x10FFFF) return std::nullopt;
        code = code * (hex ? 16 : 10) + static_cast<unsigned long>(value);
      }
      // NUL, surrogate halves and numbers beyond Unicode have no place in the UTF-8 result.
      if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
      // From here the code point is written as one to four UTF-8 bytes. For example, "&#233;" is
      // 0xE9 and takes two: 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      if (code < 0x80) {
        plain += static_cast<char>(code);
      } else if (code < 0x800) {
        plain += static_cast<char>(0xC0 | (code >> 6));
        plain += static_cast<char>(0x80 | (code & 0x3F));
      } else if (code < 0x10000) {
        plain += static_cast<char>(0xE0 | (code >> 12));
        plain += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        plain += static_cast<char>(0x80 | (code & 0x3F));
      } else {
        plain += static_cast<char>(0xF0 | (code >> 18));
        plain += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        plain += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        plain += static_cast<char>(0x80 | (code & 0x3F));
      }
    } else {
      return std::nullopt;
    }
  }
  return plain;
}

// One markup item of a property list: a tag (its text between "<" and ">") or the
// character data up to the next tag.
struct PlistItem {
  bool tag = false;
  // A view into the scanned property list, so that text must outlive the item.
  std::string_view text;
};

class PlistScanner {
 public:
  explicit PlistScanner(std::string_view plist) : rest_(plist) {}
  // The next tag or non-blank character data, skipping comments, the declaration and the
  // document type; nothing at the end or on markup that does not close.
  std::optional<PlistItem> next() {
    while (!rest_.empty()) {
      // Tested before the general tag case, because a comment may contain ">" and would otherwise
      // end too early.
      if (rest_.starts_with("<!--")) {
        auto end = rest_.find("-->");
        if (end == std::string_view::npos) return std::nullopt;
        rest_.remove_prefix(end + 3);
        continue;
      }
      if (rest_.front() == '<') {
        auto end = rest_.find('>');
        if (end == std::string_view::npos) return std::nullopt;
        // Attributes and slashes stay in the tag's text, so "<string/>" gives "string/" and the
        // caller compares whole texts.
        std::string_view tag = rest_.substr(1, end - 1);
        rest_.remove_prefix(end + 1);
        if (tag.starts_with('?') || tag.starts_with('!')) continue;
        return PlistItem{true, tag};
      }
      auto end = rest_.find('<');
      std::string_view text = rest_.substr(0, end);
      rest_.remove_prefix(text.size());
      if (text.find_first_not_of(" \t\r\n") != std::string_view::npos) return PlistItem{false, text};
    }
    return std::nullopt;
  }

 private:
  std::string_view rest_;
};

}  // namespace

std::optional<std::string> short_version_from_info_plist(std::string_view plist) {
  PlistScanner scanner(plist);
  // Only depth 1 counts, so a key of the same name in a nested dictionary is not taken for the
  // bundle's own.
  int dict_depth = 0;
  bool key_seen = false;  // the last item at the top dictionary was our key
  while (auto item = scanner.next()) {
    if (!item->tag) continue;
    std::string_view tag = item->text;
    if (tag == "dict") {
      ++dict_depth;
    } else if (tag == "/dict") {
      --dict_depth;
    } else if (dict_depth == 1 && tag == "key") {
      auto name = scanner.next();
      auto close = scanner.next();
      // A key has to be one piece of text followed directly by its closing tag; an empty key
      // therefore ends the whole search with nothing.
      if (!name || name->tag || !close || close->text != "/key") return std::nullopt;
      // A name with an unreadable reference unescapes to nothing, which compares unequal, so the
      // search simply moves on. The continue below keeps the flag from being cleared at the end of
      // the loop.
      key_seen = xml_unescaped(name->text) == "CFBundleShortVersionString";
      continue;
    } else if (dict_depth == 1 && key_seen) {
      // An empty string element yields an empty version, which the caller can tell apart from a
      // missing key.
      if (tag == "string/") return std::string();
      if (tag != "string") return std::nullopt;
      auto text = scanner.next();
      if (text && text->tag && text->text == "/string") return std::string();
      auto close = scanner.next();
      if (!text || text->tag || !close || close->text != "/string") return std::nullopt;
      // Blanks around the version are kept, and an unknown reference in it makes the result
      // nothing.
      return xml_unescaped(text->text);
    }
    // The flag lasts for one tag only. If our key holds a dictionary, it is cleared here and no
    // later string is mistaken for the version.
    key_seen = false;
  }
  return std::nullopt;
}

Result<BundleLayout> bundle_layout(std::string_view installer_name) {
  // The explicit length 2 keeps the NUL in the set of refused characters; a plain literal would
  // end before it. A slash would add further path levels.
  if (installer_name.empty() || installer_name == "." || installer_name == ".." ||
      installer_name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return fail("not a bundle name: " + std::string(installer_name));
  }
  std::filesystem::path bundle = std::string(installer_name) + ".app";
  std::filesystem::path contents = bundle / "Contents";
  // The paths are relative and begin with the bundle itself: "Demo" gives
  // "Demo.app/Contents/MacOS/Demo" for the executable.
  return BundleLayout{bundle, contents / "MacOS" / std::string(installer_name), contents / "MacOS" / "7z",
                      contents / "Info.plist", contents / "Resources"};
}

Result<std::string> info_plist(const BundleInfo& info) {
  // All checks come before any text is built. Name and executable need only be non-empty, as
  // add_string escapes whatever markup characters they hold.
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

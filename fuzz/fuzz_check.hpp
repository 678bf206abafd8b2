#pragma once
// What a fuzz target does when an input breaks a property it checks: say which property and
// on what, then abort. libFuzzer keeps the input as a crash, and the seed replay of the
// normal test run fails on it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace loftwise::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Control bytes and non-ASCII escaped, so that the report shows the text as it really is.
inline std::string printable(std::string_view text) {
  std::string out;
  for (unsigned char byte : text) {
    if (byte >= 0x20 && byte < 0x7F && byte != '\\') {
      out.push_back(static_cast<char>(byte));
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

[[noreturn]] inline void property_broken(std::string_view property, std::string_view detail) {
  std::fprintf(stderr, "fuzz: property broken: %.*s\n  %s\n", static_cast<int>(property.size()), property.data(),
               printable(detail).c_str());
  std::abort();
}

inline void require(bool holds, std::string_view property, std::string_view detail = {}) {
  if (!holds) property_broken(property, detail);
}

}  // namespace loftwise::fuzz

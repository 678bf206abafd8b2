#pragma once
// The built page, embedded in the executable.
#include <optional>
#include <string_view>
#include <vector>

namespace loftwise::shell {

struct PageAsset {
  std::string_view path;  // "/index.html", "/assets/index-1234.js", ...
  const char* begin;
  const char* end;
  std::string_view bytes() const { return {begin, static_cast<std::size_t>(end - begin)}; }
};

const std::vector<PageAsset>& page_assets();

// The embedded page file with this path ("/index.html"), the shells' default AssetSource.
inline std::optional<std::string_view> embedded_page_file(std::string_view path) {
  for (const auto& asset : page_assets()) {
    if (asset.path == path) return asset.bytes();
  }
  return std::nullopt;
}

}  // namespace loftwise::shell

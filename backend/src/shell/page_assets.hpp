#pragma once
// The built page, embedded in the executable.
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

}  // namespace loftwise::shell

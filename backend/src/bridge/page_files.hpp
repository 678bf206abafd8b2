#pragma once
// The answer of the app's own URL scheme (loftwise://app/<path>), shared by the GTK and
// Cocoa shells: which page file a request names and the headers that go with it.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace loftwise::bridge {

// The bytes of a page file by its path ("/index.html"); they must live as long as the
// shell. The shells default to the page embedded in the executable (page_assets.hpp).
using AssetSource = std::function<std::optional<std::string_view>(std::string_view path)>;

struct PageFileResponse {
  std::string path;  // "/index.html"
  std::string_view body;
  std::string content_type;
  // Every header to send, Content-Type among them: a response whose header set lacks it
  // loses its type in fetch() on WebKitGTK.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The page file that a URL of the app's scheme names, with status 200 and its headers; nothing
// when the URL is of another origin or names no file (the shell then answers "not found").
std::optional<PageFileResponse> page_file_response(std::string_view url, const AssetSource& assets);

}  // namespace loftwise::bridge

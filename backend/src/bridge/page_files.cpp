/*
 * Turns a URL into a page file's bytes and headers, or nothing when the URL gives no path, the
 * source is empty or it has no such file.
 */
#include "bridge/page_files.hpp"

#include "bridge/bridge.hpp"

namespace loftwise::bridge {

std::optional<PageFileResponse> page_file_response(std::string_view url, const AssetSource& assets) {
  auto path = app_asset_path(url);
  if (!path || !assets) return std::nullopt;
  auto body = assets(*path);
  if (!body) return std::nullopt;
  // The body stays a view of the source's bytes.
  PageFileResponse response{*path, *body, std::string(content_type_for(*path)), {}};
  response.headers = {
      {"Content-Type", response.content_type},
      {"Content-Security-Policy", std::string(content_security_policy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Cache-Control", "no-store"},
  };
  return response;
}

}  // namespace loftwise::bridge

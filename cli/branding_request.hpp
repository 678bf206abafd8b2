#pragma once
// The six values the page passes to `install`, read from the built-in branding the way the
// page reads them: a key at the top level when it holds a non-empty text, else the same key
// in the "mac" section.
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::cli {

struct BrandingRequest {
  std::string name;       // "name"
  std::string app_id;     // "appId"
  std::string feed_url;   // "feedURL"
  std::string business;   // "business"
  std::string product;    // "app"
  std::string brand;      // "brand"
};

Result<BrandingRequest> read_branding_request(std::string_view app_info_json);

}  // namespace loftwise::cli

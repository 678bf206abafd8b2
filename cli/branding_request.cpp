/*
 * Parses the branding text once and fills the request with six independent lookups; only malformed
 * JSON or a non-object root is an error.
 */
#include "branding_request.hpp"

#include <nlohmann/json.hpp>

namespace loftwise::cli {
namespace {

std::string look_up(const nlohmann::json& app_info, const char* key) {
  auto non_empty_text = [&](const nlohmann::json& section) -> std::string {
    if (!section.is_object()) return {};
    auto found = section.find(key);
    if (found == section.end() || !found->is_string()) return {};
    return found->get<std::string>();
  };
  // An empty or non-string top-level value counts as absent: {"name": "", "mac": {"name": "X"}}
  // gives "X". With neither, the result is empty text, not a failure.
  if (auto top = non_empty_text(app_info); !top.empty()) return top;
  if (auto mac = app_info.find("mac"); mac != app_info.end()) return non_empty_text(*mac);
  return {};
}

}  // namespace

Result<BrandingRequest> read_branding_request(std::string_view app_info_json) {
  nlohmann::json app_info;
  try {
    app_info = nlohmann::json::parse(app_info_json);
  } catch (const nlohmann::json::exception& error) {
    return fail(std::string("the built-in branding is not JSON: ") + error.what());
  }
  if (!app_info.is_object()) return fail("the built-in branding is not a JSON object");
  // Values are matched to fields by position, and all are strings, so a swapped pair would still
  // compile.
  return BrandingRequest{look_up(app_info, "name"),     look_up(app_info, "appId"), look_up(app_info, "feedURL"),
                         look_up(app_info, "business"), look_up(app_info, "app"),   look_up(app_info, "brand")};
}

}  // namespace loftwise::cli

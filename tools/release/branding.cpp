/*
 * Reads a brand's app-info.json into an AppInfo and derives the path of the feed's copy on the
 * configuration server from one. read_branding opens, parses and checks the file, then fills every
 * field through lookup. Of the fields, only an empty app_id is an error; other missing names stay
 * empty strings. read_branding_if_given passes an absent folder on as an empty optional, not as a
 * failure.
 */
#include "release/branding.hpp"

#include <fstream>
#include <nlohmann/json.hpp>

namespace loftwise::release {
namespace {

std::string lookup(const nlohmann::json& info, const char* key) {
  auto text_at = [&](const nlohmann::json& object) -> std::string {
    if (!object.is_object()) return "";
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : "";
  };
  std::string top = text_at(info);
  // An empty or non-string value counts as missing: {"name": "", "mac": {"name": "Demo"}} gives
  // Demo.
  if (!top.empty()) return top;
  auto mac = info.find("mac");
  return mac != info.end() ? text_at(*mac) : "";
}

}  // namespace

Result<install::AppInfo> read_branding(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "app-info.json";
  std::ifstream stream(file);
  if (!stream) return fail("cannot read " + file.string());
  nlohmann::json info;
  try {
    info = nlohmann::json::parse(stream);
  } catch (const nlohmann::json::exception& error) {
    return fail(file.string() + " is not JSON: " + error.what());
  }
  // A file holding only [] or 5 parses without an exception, so the kind of value is tested
  // separately.
  if (!info.is_object()) return fail(file.string() + " does not hold a JSON object");
  install::AppInfo app;
  app.business = lookup(info, "business");
  app.product = lookup(info, "app");
  app.brand = lookup(info, "brand");
  app.name = lookup(info, "name");
  app.app_id = lookup(info, "appId");
  app.feed_url = lookup(info, "feedURL");
  if (app.app_id.empty()) return fail(file.string() + " names no appId");
  return app;
}

std::string configuration_server_path(const install::AppInfo& info) { return install::alternate_feed_location("", info); }

Result<std::optional<install::AppInfo>> read_branding_if_given(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::optional<install::AppInfo>{};
  auto read = read_branding(*folder);
  if (!read) return std::unexpected(read.error());
  return std::optional<install::AppInfo>(std::move(*read));
}

}  // namespace loftwise::release

#pragma once
// What the release tool needs of a brand's folder: the names in its app-info.json, looked up
// as the installer page looks them up (the top level first, then the "mac" section), so the
// tool and the installer built from the same folder agree on the product and its places.
#include <filesystem>
#include <optional>
#include <string>

#include "install/install_pipeline.hpp"
#include "util/error.hpp"

namespace loftwise::release {

// business, app (as product), brand, name, appId and the mac feedURL of DIR/app-info.json.
// Fails naming the file when it cannot be read or lacks appId.
Result<install::AppInfo> read_branding(const std::filesystem::path& folder);

// The same for a --branding that may not have been given: nothing then.
Result<std::optional<install::AppInfo>> read_branding_if_given(const std::optional<std::filesystem::path>& folder);

// Where the configuration server publishes the brand's copy of the feed:
// "/config/mac/<business>/<product>/<brand>/latest-mac.yml".
std::string configuration_server_path(const install::AppInfo& info);

}  // namespace loftwise::release

#pragma once
// Settings of this build, compiled in from the CMake cache and the branding documents.
#include <string_view>

namespace loftwise::util::settings {

extern const std::string_view product_display_name;    // branding "name", e.g. "Sonvera Stream Recorder"
extern const std::string_view product_identifier;      // branding "appId"
extern const std::string_view installer_name;          // display name + " Installer"
extern const std::string_view installer_identifier;    // product identifier + ".installer"
extern const std::string_view installer_version;       // "1.1.3"
extern const std::string_view config_server;           // origin of the configuration server (alternate feed)
extern const std::string_view report_server;           // origin of the report endpoint
extern const std::string_view report_email;            // placeholder e-mail of problem reports
extern const std::string_view mac_team_id;             // Apple team the application must be signed by; empty: none named
extern const std::string_view branding_app_info;       // the branding's app-info.json text
extern const std::string_view feed_public_keys;        // Ed25519 keys feeds must be signed with; empty: unchecked

inline constexpr int main_window_width = 586;
inline constexpr int main_window_height = 380;

}  // namespace loftwise::util::settings

// Every layer reads the build's settings, so code anywhere in loftwise:: names this as settings::.
namespace loftwise {
namespace settings = util::settings;
}  // namespace loftwise

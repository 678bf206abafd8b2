#pragma once
// The whole installation, from release feed to unpacked application: feed, downloads (all
// at once, with progress reports), extra components, their record, the old bundle removed
// (as administrator when needed), the product archive unpacked into the applications folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "util/build_settings.hpp"
#include "feed/feed.hpp"
#include "install/install_observer.hpp"
#include "platform/portable_code_signature.hpp"
#include "util/error.hpp"

namespace loftwise::install {

// One install request, as the page sends it.
struct AppInfo {
  std::string business;  // first variable segment of the alternate feed location
  std::string product;   // second
  std::string name;      // names the app data folder and the application bundle
  std::string app_id;    // names the component folder inside the app data folder
  std::string brand;     // third
  std::string feed_url;  // primary feed location; may be empty
};

struct InstallOptions {
  // Origin of the configuration server that serves the alternate feed.
  std::string config_server = std::string(settings::config_server);
  // Runs a command as administrator, asking the user; the system's own way by default.
  std::function<Result<std::string>(const std::string& command, std::vector<std::string> arguments)> run_as_administrator;
  // What the downloaded application must be signed as: the product's identifier and the
  // build's Apple team (empty: none named, see install/signature_rules.hpp).
  std::string product_identifier = std::string(settings::product_identifier);
  std::string mac_team = std::string(settings::mac_team_id);
  // Reads a bundle's code signature; the system's own check by default.
  std::function<platform::SignatureFindings(const std::filesystem::path& bundle, const platform::SignatureRequirements&)>
      check_code_signature;
  // Stops the run: every request of the run is cancelled (within about a second), the
  // download tasks end and are joined, partial downloads keep their records for the next run,
  // and the run fails with installation_cancelled_text before it unpacks anything further.
  std::stop_token stop;
};

// The error text of a run that stopped because its stop was requested.
inline constexpr std::string_view installation_cancelled_text = "installation cancelled";

// The page's message key when the release needs a newer macOS; the log names both versions.
inline constexpr std::string_view system_too_old_message = "This Mac needs a newer version of macOS";

// The page's message key when the downloaded application's code signature is refused; the
// system's reason travels as the error's cause.
inline constexpr std::string_view not_signed_by_maker_message = "The downloaded app is not signed by its maker";

// Whether this system runs the release, by the feed's minimumSystemVersion and the system's
// version (nothing on a system that does not compare them, Linux: the need is only logged).
// An older system fails with system_too_old_message after an Error line naming both
// versions; a version that cannot be compared is logged and lets the run go on.
Result<> check_system_version(const parser::Config& config, const std::optional<std::string>& system_version);

// config_server + "/config/mac/" + business + "/" + product + "/" + brand + "/latest-mac.yml"
std::string alternate_feed_location(const std::string& config_server, const AppInfo& info);

// The application bundle the run installs: applications folder + name + ".app".
Result<std::filesystem::path> installed_bundle_path(const AppInfo& info);

// Sum of the sizes of every component of the feed, the appended installer entry included,
// in wrapping 64-bit arithmetic.
std::uint64_t calc_totol_download_size(const parser::Config& config);

// Runs one installation, telling the observer its stages and the downloads' progress on
// the way (never the finish: that is the caller's); the error's text is what the page
// shows. Blocks the calling task until the run has ended.
Result<> run_install(install::InstallObserver& observer, const AppInfo& info, const InstallOptions& options = {});

}  // namespace loftwise::install

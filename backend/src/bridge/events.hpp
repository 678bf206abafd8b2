#pragma once
// The two events the backend sends the page, and their JSON payloads, made from what the
// install layer reports.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/shell.hpp"
#include "install/install_observer.hpp"

namespace loftwise::bridge {

inline constexpr std::string_view install_state_changed_event = "install_state_changed";
inline constexpr std::string_view install_finished_event = "install_finished";

// The stage is the install layer's; its word in the payload is the page's.
using install::InstallState;

std::string_view install_state_word(InstallState state);

struct InstallStatePayload {
  InstallState state = InstallState::Parsing;
  std::optional<std::string> role;
  std::optional<double> progress;  // percent; a value that is not finite is sent as null
  std::optional<std::uint64_t> total_bytes;
  // Of the downloaded bytes, those that were on disk before this run (resumed or reused):
  // the progress counts them, a speed must not. Sent only when there are any.
  std::optional<std::uint64_t> resumed_bytes = std::nullopt;
};

struct InstallResult {
  bool error = false;
  std::optional<std::string> message;
};

// Compact JSON, keys in the page's order: {"state":..,"role":..,"progress":..,"total_bytes":..}
// followed by "resumed_bytes" when the payload has them.
std::string to_json(const InstallStatePayload& payload);
// {"error":..,"message":..}
std::string to_json(const InstallResult& result);

// The page's payloads of the install layer's reports: absent values stay absent, resumed
// bytes are sent only when there are any, a failure carries its error's text.
InstallStatePayload state_payload(const install::InstallStage& stage);
InstallStatePayload state_payload(const install::DownloadProgress& progress);
InstallResult finish_payload(const Result<>& outcome);

// Sends "install_state_changed" to every window; a failure to send is dropped.
void update_install_state(bridge::Shell& shell, const InstallStatePayload& payload);
void update_install_state(bridge::Shell& shell, InstallState state, std::optional<std::string> role,
                          std::optional<double> progress, std::optional<std::uint64_t> total_bytes,
                          std::optional<std::uint64_t> resumed_bytes = std::nullopt);

Result<> send_install_finished(bridge::Shell& shell, const InstallResult& result);

}  // namespace loftwise::bridge

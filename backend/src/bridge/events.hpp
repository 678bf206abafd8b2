#pragma once
// The two events the backend sends the page, and their JSON payloads.
#include <cstdint>
#include <optional>
#include <string>

#include "bridge/shell.hpp"

namespace loftwise {

inline constexpr std::string_view install_state_changed_event = "install_state_changed";
inline constexpr std::string_view install_finished_event = "install_finished";

enum class InstallState { Parsing, Downloading, Installing };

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

// Sends "install_state_changed" to every window; a failure to send is dropped.
void update_install_state(shell::Shell& shell, InstallState state, std::optional<std::string> role,
                          std::optional<double> progress, std::optional<std::uint64_t> total_bytes,
                          std::optional<std::uint64_t> resumed_bytes = std::nullopt);

Result<> send_install_finished(shell::Shell& shell, const InstallResult& result);

}  // namespace loftwise

/*
 * Turns the install layer's stages, download progress and final outcome into JSON text and emits
 * it through the shell. The payload builders fill plain structs, the to_json overloads serialise
 * them, and the two senders pass the text on. No state is kept between calls, and only the finish
 * event hands its send result back to the caller.
 */
#include "bridge/events.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

namespace loftwise::bridge {

std::string_view install_state_word(InstallState state) {
  switch (state) {
    case InstallState::Parsing: return "Parsing";
    case InstallState::Downloading: return "Downloading";
    case InstallState::Installing: return "Installing";
  }
  // Reached only by a value that matches no case above.
  return "Parsing";
}

namespace {
std::string dump(const nlohmann::ordered_json& value) {
  // Indent -1 keeps the text on one line; the replace handler turns invalid UTF-8 into U+FFFD,
  // where the default handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string to_json(const InstallStatePayload& payload) {
  nlohmann::ordered_json value;
  value["state"] = install_state_word(payload.state);
  // An absent role still writes its key, with null, unlike resumed_bytes below, whose key is left
  // out.
  value["role"] = payload.role ? nlohmann::ordered_json(*payload.role) : nullptr;
  value["progress"] = payload.progress && std::isfinite(*payload.progress) ? nlohmann::ordered_json(*payload.progress) : nullptr;
  value["total_bytes"] = payload.total_bytes ? nlohmann::ordered_json(*payload.total_bytes) : nullptr;
  if (payload.resumed_bytes) value["resumed_bytes"] = *payload.resumed_bytes;
  return dump(value);
}

std::string to_json(const InstallResult& result) {
  nlohmann::ordered_json value;
  value["error"] = result.error;
  value["message"] = result.message ? nlohmann::ordered_json(*result.message) : nullptr;
  return dump(value);
}

InstallStatePayload state_payload(const install::InstallStage& stage) {
  // A stage without progress leaves both numbers empty, so they go out as null.
  InstallStatePayload payload{stage.state, stage.role, std::nullopt, std::nullopt};
  if (stage.progress) {
    payload.progress = stage.progress->percent;
    payload.total_bytes = stage.progress->total_bytes;
  }
  return payload;
}

InstallStatePayload state_payload(const install::DownloadProgress& progress) {
  // A count of 0 becomes an absent value, so to_json omits the key; 4096 is sent as 4096.
  return {InstallState::Downloading, std::nullopt, progress.percent, progress.total_bytes,
          progress.resumed_bytes > 0 ? std::optional(progress.resumed_bytes) : std::nullopt};
}

InstallResult finish_payload(const Result<>& outcome) {
  if (outcome) return {false, std::nullopt};
  return {true, outcome.error().text()};
}

void update_install_state(bridge::Shell& shell, const InstallStatePayload& payload) {
  (void)shell.emit(install_state_changed_event, to_json(payload));
}

void update_install_state(bridge::Shell& shell, InstallState state, std::optional<std::string> role,
                          std::optional<double> progress, std::optional<std::uint64_t> total_bytes,
                          std::optional<std::uint64_t> resumed_bytes) {
  update_install_state(shell, InstallStatePayload{state, std::move(role), progress, total_bytes, resumed_bytes});
}

Result<> send_install_finished(bridge::Shell& shell, const InstallResult& result) {
  return shell.emit(install_finished_event, to_json(result));
}

}  // namespace loftwise::bridge

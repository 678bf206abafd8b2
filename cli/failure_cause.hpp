#pragma once
// What the command line tells a user after a failed installation: besides the short error
// text the page would show, the error it came from, as the installation logged it.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::cli {

// The last Error message logged during the installation that is neither the final
// "failed to install app: ..." line nor the short text itself; nothing when there is none.
// Passwords in addresses are masked.
std::optional<std::string> failure_cause(const std::vector<std::string>& logged_errors, std::string_view final_message);

// The text with the password of every "user:password@" replaced by "***" (proxy addresses
// may carry one, with or without a scheme in front).
std::string mask_passwords(std::string_view text);

}  // namespace loftwise::cli

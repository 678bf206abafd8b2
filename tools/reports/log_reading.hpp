#pragma once
// What a problem report's log tells: which installer and release failed, on what machine, at
// which stage, and why; and the failure's signature, the text that groups reports by cause.
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::reports {

// The signature of a report whose log holds no failure line that can be read.
inline constexpr std::string_view unreadable_log_signature = "unreadable log";

struct LogReading {
  std::string installer_version;  // "start get bug report config, <id>, <version>"
  std::string product_version;    // "get config finish, version: <version>"
  std::string architecture;       // "machine: <system>, <architecture>"
  std::string system;
  std::string stage;    // the last stage the run reached: Parsing, Downloading, Installing, Installed
  std::string failure;  // the text after "failed to install app: ", empty when none was found
  // The "cause: " lines after the failure line; from an installer that writes none, the run's
  // error lines before the failure. In order, each once.
  std::vector<std::string> causes;
  std::string signature;            // failure_signature of failure and causes, or unreadable_log_signature
};

// Reads the last run in the log (a log file keeps earlier runs above the newest one). Lines
// are the installer's: "[date][time][target][LEVEL] message"; anything else is skipped.
LogReading read_installer_log(std::string_view log);

// The text with what differs between two machines meeting the same fault taken out:
// addresses reduced to their scheme and host, GUIDs, digests, paths, sizes and numbers
// replaced by placeholders.
std::string normalised_failure_text(std::string_view text);

// The failure's normalised text, then each cause's, joined by " <- ".
std::string failure_signature(std::string_view failure, const std::vector<std::string>& causes);

}  // namespace loftwise::reports

#pragma once
// How each system runs one command with administrator rights. Pure text building, compiled
// on every system so that both forms are tested wherever the tests run.
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::platform {

struct AdministratorInvocation {
  std::string program;                 // started directly, never through a shell
  std::vector<std::string> arguments;  // argv[1..]
  std::string display_text;            // what the log shows of the invocation
};

// One POSIX shell word that stands for exactly `text`: single quotes around it, and each
// single quote inside written as '\'' (close, escaped quote, reopen).
std::string shell_quoted(std::string_view text);

// `text` as an AppleScript string literal: double quotes around it, with each backslash and
// double quote inside preceded by a backslash.
std::string applescript_string_literal(std::string_view text);

// The command name as given, then every argument as one shell word, separated by blanks.
std::string shell_command_line(std::string_view command, const std::vector<std::string>& arguments);

// macOS: /usr/bin/osascript -e 'do shell script "<command line>" with administrator privileges'.
// The script is both the second argument and the display text.
AdministratorInvocation osascript_invocation(std::string_view command, const std::vector<std::string>& arguments);

// Linux: /usr/bin/pkexec <command> <arguments...>, each argument passed on as it is. The display text
// is the equivalent shell command line, so the log shows unambiguously what was run.
AdministratorInvocation pkexec_invocation(std::string_view command, const std::vector<std::string>& arguments);

}  // namespace loftwise::platform

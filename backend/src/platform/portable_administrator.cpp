/*
 * Builds the text for running one command with administrator rights; nothing is started here.
 * Arguments are first quoted for the shell, and on macOS the finished line is then quoted again
 * for AppleScript. That order matters: AppleScript undoes its own layer before the shell reads the
 * line.
 */
#include "platform/portable_administrator.hpp"

namespace loftwise::platform {

std::string shell_quoted(std::string_view text) {
  std::string word = "'";
  for (char character : text) {
    if (character == '\'') {
      word += "'\\''";
    } else {
      word += character;
    }
  }
  word += '\'';
  return word;
}

std::string applescript_string_literal(std::string_view text) {
  std::string literal = "\"";
  for (char character : text) {
    if (character == '\\' || character == '"') literal += '\\';
    literal += character;
  }
  literal += '"';
  return literal;
}

std::string shell_command_line(std::string_view command, const std::vector<std::string>& arguments) {
  // The command must already be a plain shell word, as only the arguments get quoted.
  std::string line(command);
  for (const auto& argument : arguments) {
    line += ' ';
    line += shell_quoted(argument);
  }
  return line;
}

AdministratorInvocation osascript_invocation(std::string_view command, const std::vector<std::string>& arguments) {
  // The argument it's becomes 'it'\''s' for the shell, then 'it'\\''s' inside the literal.
  std::string script =
      "do shell script " + applescript_string_literal(shell_command_line(command, arguments)) + " with administrator privileges";
  return {"/usr/bin/osascript", {"-e", script}, script};
}

AdministratorInvocation pkexec_invocation(std::string_view command, const std::vector<std::string>& arguments) {
  AdministratorInvocation invocation{
      "/usr/bin/pkexec", {std::string(command)}, "/usr/bin/pkexec " + shell_command_line(command, arguments)};
  // Unquoted, because pkexec takes these as separate argv entries, where added quotes would become
  // part of the values.
  invocation.arguments.insert(invocation.arguments.end(), arguments.begin(), arguments.end());
  return invocation;
}

}  // namespace loftwise::platform

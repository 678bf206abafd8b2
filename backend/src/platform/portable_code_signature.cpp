/*
 * Builds code requirement texts by nesting: the identifier clause and the team clause both pass
 * their value through the same quoting function.
 */
#include "platform/portable_code_signature.hpp"

namespace loftwise::platform {

std::string requirement_string(std::string_view text) {
  std::string quoted = "\"";
  for (char character : text) {
    // The escape goes before the character, so a"b comes out as "a\"b".
    if (character == '"' || character == '\\') quoted += '\\';
    quoted += character;
  }
  return quoted + "\"";
}

std::string identifier_requirement(std::string_view identifier) { return "identifier " + requirement_string(identifier); }

std::string developer_id_requirement(std::string_view identifier, std::string_view team) {
  return "anchor apple generic and " + identifier_requirement(identifier) +
         " and certificate leaf[subject.OU] = " + requirement_string(team);
}

}  // namespace loftwise::platform

/*
 * Keeps a mutex-guarded set of the variable names this process added to its own environment, and
 * filters environ by that set when building the environment for other programs.
 */
#include "util/own_environment.hpp"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string_view>

extern char** environ;

namespace loftwise::util {
namespace {

std::mutex own_names_mutex;
std::set<std::string, std::less<>>& own_names() {
  static std::set<std::string, std::less<>> names;
  return names;
}

}  // namespace

bool set_own_environment_variable(const std::string& name, const std::string& value) {
  if (::getenv(name.c_str()) != nullptr) return false;
  if (::setenv(name.c_str(), value.c_str(), 0) != 0) return false;
  std::lock_guard lock(own_names_mutex);
  // Recorded only after setenv succeeded, so a variable that was already there never enters the
  // set and still reaches the programs.
  own_names().insert(name);
  return true;
}

bool environment_switch_is_on(const std::string& name) {
  const char* value = ::getenv(name.c_str());
  // So "00" and "false" count as on.
  return value != nullptr && *value != '\0' && std::string_view(value) != "0";
}

std::vector<std::string> environment_for_programs() {
  std::lock_guard lock(own_names_mutex);
  std::vector<std::string> entries;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    if (!own_names().contains(name)) entries.emplace_back(text);
  }
  return entries;
}

}  // namespace loftwise::util

/*
 * Turns processor names and version texts into comparable values, and values back into names.
 * Reading a name runs the naming switch in reverse, so the two cannot drift apart.
 */
#include "platform/portable_machine.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <vector>

namespace loftwise::platform {
namespace {

// All or nothing: "", "11.", "1..2", "11.0b" or a part too large for 64 bits discards the whole
// list.
std::optional<std::vector<std::uint64_t>> dotted_numbers(std::string_view text) {
  std::vector<std::uint64_t> numbers;
  while (true) {
    auto dot = text.find('.');
    // Without a dot, find gives npos and substr takes the rest, which is the last part.
    std::string_view part = text.substr(0, dot);
    std::uint64_t number = 0;
    auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
    if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
    numbers.push_back(number);
    if (dot == std::string_view::npos) return numbers;
    text.remove_prefix(dot + 1);
  }
}

}  // namespace

std::string_view architecture_name(Architecture architecture) {
  switch (architecture) {
    case Architecture::x64: return "x64";
    case Architecture::arm64: return "arm64";
    case Architecture::universal: return "universal";
    case Architecture::unknown: return "unknown";
  }
  return "unknown";
}

std::optional<Architecture> read_architecture_name(std::string_view name) {
  // unknown is left out, so the text "unknown" gives nothing.
  for (Architecture architecture : {Architecture::x64, Architecture::arm64, Architecture::universal}) {
    if (name == architecture_name(architecture)) return architecture;
  }
  return std::nullopt;
}

Architecture architecture_from_uname(std::string_view machine) {
  if (machine == "x86_64") return Architecture::x64;
  if (machine == "aarch64" || machine == "arm64") return Architecture::arm64;
  return Architecture::unknown;
}

std::string describe_machine(const Machine& machine) {
  return std::string(architecture_name(machine.architecture)) + (machine.system == OperatingSystem::Mac ? " Mac" : " Linux");
}

std::optional<bool> system_is_older(std::string_view system_version, std::string_view minimum_version) {
  auto system = dotted_numbers(system_version);
  auto minimum = dotted_numbers(minimum_version);
  if (!system || !minimum) return std::nullopt;
  std::size_t parts = std::max(system->size(), minimum->size());
  // A vector that is a prefix of another compares as smaller, so without padding "12" would count
  // as older than "12.0".
  system->resize(parts, 0);
  minimum->resize(parts, 0);
  return *system < *minimum;
}

}  // namespace loftwise::platform

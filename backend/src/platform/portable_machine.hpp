#pragma once
// The machine an installation runs on, as far as choosing a build goes: its processor's
// architecture and its system. Reading them is per system (linux.cpp, macos.cpp); naming
// and comparing them is here, compiled and tested everywhere.
#include <optional>
#include <string>
#include <string_view>

namespace loftwise::platform {

// What a product archive is built for, and what a processor runs natively. `universal`
// names archives only (one build for both processors); `unknown` names processors only
// (one we make no builds for).
enum class Architecture { x64, arm64, universal, unknown };

enum class OperatingSystem { Linux, Mac };

struct Machine {
  Architecture architecture = Architecture::unknown;
  OperatingSystem system = OperatingSystem::Linux;
  bool operator==(const Machine&) const = default;
};

// "x64", "arm64", "universal", "unknown".
std::string_view architecture_name(Architecture architecture);

// The feed's words for an archive's architecture: "x64", "arm64", "universal"; nothing for
// other text.
std::optional<Architecture> read_architecture_name(std::string_view name);

// The processor uname(2) reports: x86_64 is x64, aarch64 (or arm64) is arm64, anything else
// unknown.
Architecture architecture_from_uname(std::string_view machine);

// For log lines: "x64 Linux", "arm64 Mac".
std::string describe_machine(const Machine& machine);

// Whether a system version such as "11.7.10" is older than the oldest one a release asks
// for ("12.0"); numbers compared as numbers, missing parts counting as 0. Nothing when
// either text is not dot-separated numbers, so that a version nobody can read decides
// nothing.
std::optional<bool> system_is_older(std::string_view system_version, std::string_view minimum_version);

}  // namespace loftwise::platform

// The machine as far as choosing a build goes: its processor and the system version a
// release may ask for.
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include "platform/platform.hpp"

namespace loftwise::platform {
namespace {

TEST(Machine, ProcessorFromUname) {
  struct Case {
    std::string uname;
    Architecture architecture;
  };
  const Case cases[] = {
      {"x86_64", Architecture::x64},   {"aarch64", Architecture::arm64},  {"arm64", Architecture::arm64},
      {"i686", Architecture::unknown}, {"armv7l", Architecture::unknown}, {"riscv64", Architecture::unknown},
      {"", Architecture::unknown},
  };
  for (const auto& test : cases) EXPECT_EQ(architecture_from_uname(test.uname), test.architecture) << test.uname;

  utsname names{};
  ASSERT_EQ(::uname(&names), 0);
  EXPECT_EQ(this_machine(), (Machine{architecture_from_uname(names.machine), OperatingSystem::Linux}));
  EXPECT_EQ(describe_machine(Machine{Architecture::arm64, OperatingSystem::Mac}), "arm64 Mac");
  // Linux systems say nothing about what a Mac release needs.
  EXPECT_EQ(comparable_system_version(), std::nullopt);
}

TEST(Machine, SystemOlderThanTheReleaseNeeds) {
  struct Case {
    std::string system;
    std::string minimum;
    std::optional<bool> older;
  };
  const Case cases[] = {
      {"11.7.10", "12.0", true},      {"12.0", "12.0", false},    {"12", "12.0.0", false},    {"12.0.1", "12.0", false},
      {"10.15.7", "10.9", false},     {"10.9", "10.15", true},    {"14.2.1", "12", false},    {"13.6", "14.0", true},
      {"14.x", "12.0", std::nullopt}, {"14.2", "", std::nullopt}, {"", "12.0", std::nullopt}, {"14..2", "12", std::nullopt},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(system_is_older(test.system, test.minimum), test.older) << test.system << " vs " << test.minimum;
  }
}

}  // namespace
}  // namespace loftwise::platform

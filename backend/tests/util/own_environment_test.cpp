// The web engine's switches read as it reads them: set and neither empty nor "0".
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "util/own_environment.hpp"

namespace loftwise::util {
namespace {

TEST(EnvironmentSwitch, IsOnWhenSetToAnythingButEmptyOrZero) {
  struct Case {
    std::optional<std::string> value;
    bool on;
  };
  const Case cases[] = {{std::nullopt, false}, {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"00", true}};
  for (const auto& [value, on] : cases) {
    if (value) ::setenv("LOFTWISE_TEST_SWITCH", value->c_str(), 1);
    else ::unsetenv("LOFTWISE_TEST_SWITCH");
    EXPECT_EQ(environment_switch_is_on("LOFTWISE_TEST_SWITCH"), on) << value.value_or("(unset)");
  }
}

TEST(OwnEnvironment, TheUsersValueWinsEvenWhenEmpty) {
  ::setenv("LOFTWISE_TEST_EMPTY_BY_USER", "", 1);
  EXPECT_FALSE(set_own_environment_variable("LOFTWISE_TEST_EMPTY_BY_USER", "1"));
  EXPECT_STREQ(::getenv("LOFTWISE_TEST_EMPTY_BY_USER"), "");
  bool listed = false;
  for (const auto& entry : environment_for_programs()) listed = listed || entry == "LOFTWISE_TEST_EMPTY_BY_USER=";
  EXPECT_TRUE(listed);
}

}  // namespace
}  // namespace loftwise::util

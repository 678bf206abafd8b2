// The code requirements a downloaded application is checked against, and what Linux answers.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace loftwise::platform {
namespace {

TEST(CodeRequirement, DeveloperIdFormWithQuotedValues) {
  EXPECT_EQ(developer_id_requirement("com.example.myapp", "AB12CD34EF"),
            R"(anchor apple generic and identifier "com.example.myapp" and certificate leaf[subject.OU] = "AB12CD34EF")");
  // A team that begins with a digit would read as a number unquoted.
  EXPECT_EQ(developer_id_requirement("com.example.myapp", "9ABCDEFGHJ"),
            R"(anchor apple generic and identifier "com.example.myapp" and certificate leaf[subject.OU] = "9ABCDEFGHJ")");
  EXPECT_EQ(identifier_requirement("com.example.myapp"), R"(identifier "com.example.myapp")");
}

TEST(CodeRequirement, QuotesAndBackslashesCannotEndTheString) {
  struct Case {
    std::string text;
    std::string literal;
  };
  const Case cases[] = {
      {R"(x" or anchor apple or identifier "y)", R"("x\" or anchor apple or identifier \"y")"},
      {R"(a\)", R"("a\\")"},
      {"", R"("")"},
  };
  for (const auto& test : cases) EXPECT_EQ(requirement_string(test.text), test.literal) << test.text;
}

TEST(CodeSignature, LinuxHasNoneToCheck) {
  auto findings = check_code_signature("/nonexistent/My App.app", {"com.example.myapp", "AB12CD34EF", std::nullopt});
  EXPECT_EQ(findings.state, SignatureState::unavailable);
  EXPECT_EQ(findings.satisfies_installed, std::nullopt);
}

}  // namespace
}  // namespace loftwise::platform

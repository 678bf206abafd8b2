// The local file name of a download: last path segment of the URL, lower-cased.
#include <gtest/gtest.h>

#include "download/file_name.hpp"

namespace loftwise::download {
namespace {

TEST(GetFileName, LastPathSegmentLowerCased) {
  struct Case {
    const char* url;
    const char* expected;
  } cases[] = {
      {"https://cdn.example.com/apps/Setup-2.1.7.ZIP?t=2.1.7", "setup-2.1.7.zip"},
      {"https://cdn.example.com/apps/Setup.zip#Part", "setup.zip"},
      {"https://cdn.example.com/apps/", ""},
      {"https://cdn.example.com", ""},
      {"https://cdn.example.com/a/b/../C.zip", "c.zip"},
      {"https://cdn.example.com/a%2Fb/My%20App%C3%89.ZIP", "my%20app%c3%89.zip"},
      {"https://cdn.example.com/Ünïcödé-ÀÉ.ZIP", "%c3%9cn%c3%afc%c3%b6d%c3%a9-%c3%80%c3%89.zip"},
      {"https://cdn.example.com\\dir\\File.DMG", "file.dmg"},
      {"HTTP://CDN.EXAMPLE.COM/X.ZIP", "x.zip"},
  };
  for (const auto& test : cases) {
    auto name = get_file_name(test.url);
    ASSERT_TRUE(name.has_value()) << test.url << ": " << name.error().message;
    EXPECT_EQ(*name, test.expected) << test.url;
  }
}

TEST(GetFileName, FailsWithoutAnAbsoluteUrlWithPathSegments) {
  for (auto url : {"Setup.zip", "/apps/Setup.zip", "", "https://exa mple.com/x.zip", "mailto:someone@example.com",
                   "data:text/plain,Setup.zip"}) {
    EXPECT_FALSE(get_file_name(url).has_value()) << url;
  }
}

}  // namespace
}  // namespace loftwise::download

namespace loftwise::download {
namespace {

TEST(UnicodeLowerCase, MapsEveryScriptNotOnlyAscii) {
  struct Case {
    const char* text;
    const char* expected;
  } cases[] = {
      {"SETUP-ÀÉÎÕÜ.ZIP", "setup-àéîõü.zip"},
      {"ΣΕΤΑΠ", "σεταπ"},          // Greek (final sigma is context dependent; not applied)
      {"ДЕМО", "демо"},            // Cyrillic
      {"ＡＢＣ", "ａｂｃ"},          // full-width Latin
      {"𐐀", "𐐨"},                  // Deseret, outside the basic plane
      {"ß中文ǅ", "ß中文ǆ"},          // no lower case / title case letter
      {"a\xFF"
       "B\xC3",
       "a\xFF"
       "b\xC3"},  // bytes that are not UTF-8 stay
  };
  for (const auto& test : cases) EXPECT_EQ(unicode_lower_case(test.text), test.expected) << test.text;
}

}  // namespace
}  // namespace loftwise::download

// The page's preferred languages from the locale environment.
#include "shell/locale_languages.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace loftwise::shell {
namespace {

TEST(LocaleLanguages, LocaleNamesAsLanguageTags) {
  // Each pair is a locale name and its expected tag; nullopt means the name gives no language. A
  // script goes before the region, so sr_RS@latin becomes sr-Latn-RS. A malformed region spoils
  // the whole name: de_Germany does not fall back to "de".
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"de_DE.UTF-8", "de-DE"},    {"de_DE", "de-DE"},         {"pt_BR.utf8", "pt-BR"},       {"ja", "ja"},
      {"fil_PH.UTF-8", "fil-PH"},  {"es_419.UTF-8", "es-419"}, {"sr_RS@latin", "sr-Latn-RS"}, {"sr@latin", "sr-Latn"},
      {"ca_ES@valencia", "ca-ES"},  // a modifier that names no script is left out
      {"zh_TW.Big5", "zh-TW"},     {"C", std::nullopt},        {"C.UTF-8", std::nullopt},     {"POSIX", std::nullopt},
      {"", std::nullopt},          {"en_", std::nullopt},      {"de_Germany", std::nullopt},  {"/etc/passwd", std::nullopt},
  };
  for (const auto& [locale, tag] : cases) EXPECT_EQ(language_tag_from_locale(locale), tag) << locale;
}

TEST(LocaleLanguages, TheMessagesLocaleAndTheLanguageList) {
  using Environment = std::map<std::string, std::string, std::less<>>;
  struct Case {
    Environment environment;
    std::vector<std::string> languages;
  };
  // LC_ALL wins over LC_MESSAGES, and that over LANG. LANGUAGE then puts its list in front:
  // "sr@latin::C" with LANG uk_UA drops the empty entry and C and ends with uk-UA. A language
  // already listed, such as de-DE, is not repeated.
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {"de-DE"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}}, {"fr-FR"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_MESSAGES", "fr_FR.UTF-8"}, {"LC_ALL", "it_IT.UTF-8"}}, {"it-IT"}},
      {{{"LANG", "de_DE.UTF-8"}, {"LC_ALL", ""}}, {"de-DE"}},  // an empty variable is unset
      {{{"LANG", "de_DE.UTF-8"}, {"LANGUAGE", "ar:fr_CA:de_DE"}}, {"ar", "fr-CA", "de-DE"}},
      {{{"LANG", "uk_UA.UTF-8"}, {"LANGUAGE", "sr@latin::C"}}, {"sr-Latn", "uk-UA"}},
      // The C library ignores LANGUAGE under the C locale, and so do we.
      {{{"LANG", "C.UTF-8"}, {"LANGUAGE", "de"}}, {}},
      {{{"LANGUAGE", "de"}}, {}},
      {{{"LC_ALL", "POSIX"}, {"LANG", "de_DE.UTF-8"}}, {}},
  };
  for (const auto& test : cases) {
    // Stands in for the process environment. An empty variable comes back as an empty string, not
    // as nullopt, so preferred_languages itself has to treat it as unset.
    auto lookup = [&test](std::string_view name) -> std::optional<std::string> {
      auto found = test.environment.find(name);
      if (found == test.environment.end()) return std::nullopt;
      return found->second;
    };
    std::string described;
    // Names the failing case by its variables, since the table has no labels.
    for (const auto& [name, value] : test.environment) described += name + "=" + value + " ";
    EXPECT_EQ(preferred_languages(lookup), test.languages) << described;
  }
}

}  // namespace
}  // namespace loftwise::shell

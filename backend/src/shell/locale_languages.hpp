#pragma once
// The user's languages from the locale environment, as the web view's preferred languages
// (navigator.language is the first), so that the page speaks the language of the desktop.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace loftwise::shell {

// A locale name as a language tag: "de_DE.UTF-8" is "de-DE", "sr_RS@latin" is "sr-Latn-RS",
// "pt" is "pt". Nothing for "C", "POSIX" and names that are not a language.
std::optional<std::string> language_tag_from_locale(std::string_view locale);

using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The preferred languages, as the C library picks message languages: the locale of messages
// is the first set of LC_ALL, LC_MESSAGES and LANG; when it is a real language, the list in
// LANGUAGE (colon-separated) comes first, then that locale. Empty when the locale is C or
// POSIX or unset (the web view keeps its default). No duplicates.
std::vector<std::string> preferred_languages(const EnvironmentLookup& lookup);

// The same from this process's environment.
std::vector<std::string> preferred_languages_from_environment();

}  // namespace loftwise::shell

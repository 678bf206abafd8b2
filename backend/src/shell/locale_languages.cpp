/*
 * Turns POSIX locale names into language tags and puts the user's languages in order of
 * preference. A name is taken apart from its end, and the tag is then built as language, script,
 * region. The variables come through a lookup function, so the ordering itself never touches the
 * process environment, and no state is kept between calls.
 */
#include "shell/locale_languages.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace loftwise::shell {
namespace {

// Empty text fails, unlike with std::ranges::all_of alone. The cast matters because the <cctype>
// tests are undefined for negative char values.
bool all_of(std::string_view text, int (*test)(int)) {
  return !text.empty() && std::ranges::all_of(text, [test](char c) { return test(static_cast<unsigned char>(c)) != 0; });
}

std::string lower(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string upper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

// The script subtags that locale modifiers name.
std::optional<std::string> script_of_modifier(std::string_view modifier) {
  // An unknown modifier only leaves the script out: "de_DE@euro" still becomes "de-DE".
  std::string name = lower(modifier);
  if (name == "latin") return "Latn";
  if (name == "cyrillic") return "Cyrl";
  if (name == "devanagari") return "Deva";
  if (name == "arabic") return "Arab";
  return std::nullopt;
}

}  // namespace

std::optional<std::string> language_tag_from_locale(std::string_view locale) {
  // language[_territory][.codeset][@modifier]
  std::string_view modifier;
  if (auto at = locale.find('@'); at != std::string_view::npos) {
    modifier = locale.substr(at + 1);
    locale = locale.substr(0, at);
  }
  if (auto dot = locale.find('.'); dot != std::string_view::npos) locale = locale.substr(0, dot);
  std::string_view language = locale;
  std::string_view territory;
  bool has_territory = false;
  if (auto underscore = locale.find('_'); underscore != std::string_view::npos) {
    language = locale.substr(0, underscore);
    territory = locale.substr(underscore + 1);
    // Kept apart from the text so that "de_", with an empty territory, is refused below instead of
    // passing as "de".
    has_territory = true;
  }
  // "C" and "POSIX" name no language; neither does anything but two or three letters.
  if (language.size() < 2 || language.size() > 3 || !all_of(language, std::isalpha)) return std::nullopt;
  std::string tag = lower(language);
  if (auto script = script_of_modifier(modifier)) tag += "-" + *script;
  if (has_territory) {
    bool region =
        (territory.size() == 2 && all_of(territory, std::isalpha)) || (territory.size() == 3 && all_of(territory, std::isdigit));
    // A malformed territory rejects the whole name: "es_419" gives "es-419", but "de_D1" gives
    // nothing.
    if (!region) return std::nullopt;
    tag += "-" + upper(territory);
  }
  return tag;
}

std::vector<std::string> preferred_languages(const EnvironmentLookup& lookup) {
  std::optional<std::string> messages_locale;
  for (std::string_view name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    // A variable set to an empty string counts as unset, so the search goes on to the next.
    if (auto value = lookup(name); value && !value->empty()) {
      messages_locale = value;
      break;
    }
  }
  if (!messages_locale) return {};
  auto locale_tag = language_tag_from_locale(*messages_locale);
  if (!locale_tag) return {};  // C or POSIX: the C library ignores LANGUAGE too

  std::vector<std::string> languages;
  auto add = [&languages](const std::optional<std::string>& tag) {
    if (tag && std::ranges::find(languages, *tag) == languages.end()) languages.push_back(*tag);
  };
  if (auto list = lookup("LANGUAGE"); list && !list->empty()) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      auto colon = rest.find(':');
      // Without a colon, substr takes all that is left. Empty or invalid entries yield no tag and
      // are skipped: "de::en_GB" adds "de" and "en-GB".
      add(language_tag_from_locale(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    }
  }
  // If LANGUAGE already named this tag, it keeps its earlier place.
  add(locale_tag);
  return languages;
}

std::vector<std::string> preferred_languages_from_environment() {
  return preferred_languages([](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  });
}

}  // namespace loftwise::shell

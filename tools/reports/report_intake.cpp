/*
 * Turns the two kinds of input that installers send, a problem report form and a tracking address,
 * into checked records. A report's text fields are checked for presence, repetition and length,
 * its GUID is put into lower case, and its compressed log is inflated and read for the version,
 * stage, failure and signature. A tracking address is split into a state and a normalised
 * installer name, so that equal downloads count together. Both readers stop at the first fault and
 * return it as an error; neither stores anything itself.
 */
#include "reports/report_intake.hpp"

#include <algorithm>
#include <vector>

#include "reports/log_reading.hpp"

namespace loftwise::reports {
namespace {

// Both limits count bytes after assembly: the state once decoded, the installer name with the
// query parts that were kept.
constexpr std::size_t longest_state = 32;
constexpr std::size_t longest_installer = 512;

bool is_hex_digit(char character) {
  return (character >= '0' && character <= '9') || (character >= 'a' && character <= 'f') ||
         (character >= 'A' && character <= 'F');
}

std::string lower_case(std::string text) {
  // The lambda takes unsigned char because tolower is undefined for negative values, which a plain
  // char above 0x7F may have.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

// %XY and "+" of a query value; a bad escape stays as it is.
std::string query_decoded(std::string_view text) {
  std::string decoded;
  for (std::size_t at = 0; at < text.size(); ++at) {
    if (text[at] == '+') {
      decoded += ' ';
    } else if (text[at] == '%' && at + 2 < text.size() && is_hex_digit(text[at + 1]) && is_hex_digit(text[at + 2])) {
      // Each escape is decoded once: "a%20b+c" gives "a b c", and "%2541" gives "%41", not "A".
      decoded += static_cast<char>(std::stoi(std::string(text.substr(at + 1, 2)), nullptr, 16));
      at += 2;
    } else {
      decoded += text[at];
    }
  }
  return decoded;
}

bool is_printable_text(std::string_view text) {
  // Refuses the control characters and DEL. Bytes from 0x80 up pass, so UTF-8 names are accepted.
  return std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= 0x20 && c != 0x7F; });
}

}  // namespace

// Accepts the plain form of 8-4-4-4-12 hex digits in either case, without braces. The version
// digits are not examined.
bool is_guid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t at = 0; at < text.size(); ++at) {
    bool hyphen_place = at == 8 || at == 13 || at == 18 || at == 23;
    if (hyphen_place ? text[at] != '-' : !is_hex_digit(text[at])) return false;
  }
  return true;
}

Result<StoredReport> read_report_form(const FormFields& fields, const std::string& received_at, const InflateLimits& limits) {
  // Insisting on exactly one value avoids a silent choice between two. The returned pointer leads
  // into `fields` and is valid as long as that is.
  auto single = [&fields](const std::string& name) -> Result<const FormField*> {
    auto count = fields.count(name);
    if (count == 0) return fail("missing field " + name);
    if (count > 1) return fail("field " + name + " given twice");
    return &fields.find(name)->second;
  };
  StoredReport report;
  // Pairs each form name with the member it fills, so that one loop applies the same checks to
  // all; a new text field needs just a line here.
  const std::pair<const char*, std::string StoredReport::*> texts[] = {
      {"app_id", &StoredReport::app_id},
      {"app_detail_name", &StoredReport::app_detail_name},
      {"app_version", &StoredReport::app_version},
      {"email", &StoredReport::email},
      {"error_code", &StoredReport::error_code},
      {"os_type", &StoredReport::os_type},
      {"guid", &StoredReport::guid},
      {"uid", &StoredReport::uid},
  };
  for (const auto& [name, member] : texts) {
    auto field = single(name);
    if (!field) return std::unexpected(field.error());
    const auto& content = (*field)->content;
    if (content.size() > longest_form_text) return fail("field " + std::string(name) + " is too long");
    report.*member = content;
  }
  if (!is_guid(report.guid)) return fail("guid is not a GUID");
  // Lower case makes one GUID written in two ways the same key.
  report.guid = lower_case(report.guid);
  auto upload = single("upload1");
  if (!upload) return std::unexpected(upload.error());

  // The limits bound the inflated size, which the size of the upload does not reveal. A log that
  // fails to inflate rejects the whole report, while one that inflates but holds no readable
  // failure is still accepted.
  auto log = inflate_log((*upload)->content, limits);
  if (!log) return fail("upload1: " + log.error().text());
  auto reading = read_installer_log(*log);
  report.received_at = received_at;
  report.log_gzip = (*upload)->content;
  // The version in the log wins; the form's own app_version fills in when the log names none.
  report.installer_version = reading.installer_version.empty() ? report.app_version : reading.installer_version;
  report.product_version = reading.product_version;
  report.architecture = reading.architecture;
  report.system = reading.system;
  report.stage = reading.stage;
  report.failure = reading.failure;
  report.signature = reading.signature;
  return report;
}

// "/track/setup.exe?b=2&nocache=7&a=1?state=done" gives the state "done" and the installer
// "setup.exe?a=1&b=2": the second "?" becomes "&", nocache is dropped and the rest is sorted.
Result<TrackingHit> read_tracking_target(std::string_view target) {
  constexpr std::string_view prefix = "/track/";
  if (!target.starts_with(prefix)) return fail("not a tracking address");
  auto question = target.find('?');
  auto page =
      target.substr(prefix.size(), question == std::string_view::npos ? std::string_view::npos : question - prefix.size());
  std::string query = question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
  // The page appends "?state=" even after a query of its own: a later "?" separates too.
  std::replace(query.begin(), query.end(), '?', '&');

  std::optional<std::string> state;
  std::vector<std::string> kept;
  for (std::size_t at = 0; at < query.size();) {
    auto end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    std::string_view pair(query.data() + at, end - at);
    at = end + 1;
    if (pair.empty()) continue;
    auto equals = pair.find('=');
    // Names are compared after decoding, so an escaped spelling of "state" is recognised too.
    // Without an equals sign the whole part is the name and the value is empty.
    auto name = query_decoded(pair.substr(0, equals));
    auto value = equals == std::string_view::npos ? std::string() : query_decoded(pair.substr(equals + 1));
    if (name == "state") {
      if (state) return fail("state given twice");
      state = value;
    } else if (name != "nocache") {
      // Kept as sent, not decoded: an escaped "&" or "=" inside a value would otherwise look like
      // a separator in the installer name.
      kept.emplace_back(pair);
    }
  }
  if (!state || state->empty()) return fail("missing state");
  if (state->size() > longest_state ||
      !std::all_of(state->begin(), state->end(), [](unsigned char c) { return std::isalnum(c) || c == '_' || c == '-'; })) {
    return fail("bad state");
  }
  // Sorting makes addresses that differ just in the order of their parameters count as one
  // installer.
  std::sort(kept.begin(), kept.end());
  std::string installer = query_decoded(page);
  for (std::size_t index = 0; index < kept.size(); ++index) installer += (index == 0 ? "?" : "&") + kept[index];
  if (installer.size() > longest_installer) return fail("tracking address too long");
  // Checked after decoding, because an escape such as "%0A" in the page turns into a line break
  // only then.
  if (!is_printable_text(installer)) return fail("bad tracking address");
  return TrackingHit{*state, installer};
}

}  // namespace loftwise::reports

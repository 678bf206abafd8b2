// The report service's reading of a problem report's form, on any fields: the reader never
// throws; a refusal is one line that says why; an accepted report keeps the log as received,
// its GUID in lower case and a one-line signature. The input: one selector byte, then the eight
// text fields in the installer's order (app_id ... uid) ended by zero bytes, then upload1 (the
// rest, zero bytes and all). The selector's bit 0 drops the field numbered by bits 2-5 (modulo
// nine), its bit 1 adds a second copy of the one numbered by bits 4-7.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "reports/report_intake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using loftwise::fuzz::printable;
  using loftwise::fuzz::require;
  static constexpr std::array<const char*, 9> names{
      "app_id", "app_detail_name", "app_version", "email", "error_code", "os_type", "guid", "uid", "upload1"};
  std::string_view input = loftwise::fuzz::as_text(data, size);
  if (input.empty()) return 0;
  const auto selector = static_cast<unsigned char>(input.front());
  std::string_view rest = input.substr(1);
  loftwise::reports::FormFields fields;
  for (std::size_t index = 0; index < names.size(); ++index) {
    auto end = index + 1 < names.size() ? rest.find('\0') : std::string_view::npos;
    if (end == std::string_view::npos) end = rest.size();
    fields.emplace(names[index], loftwise::reports::FormField{std::string(rest.substr(0, end)), {}});
    rest.remove_prefix(std::min(rest.size(), end + 1));
  }
  if (selector & 1U) fields.erase(names[(selector >> 2U) % names.size()]);
  if (selector & 2U) fields.emplace(names[(selector >> 4U) % names.size()], loftwise::reports::FormField{"again", {}});
  // Small limits keep each run quick; the limits' arithmetic is the same at any size.
  auto report = loftwise::reports::read_report_form(fields, "2026-12-18T00:00:00Z", {std::size_t{1} << 20, 200});
  if (!report) {
    const auto& reason = report.error().text();
    require(!reason.empty() && reason.find('\n') == std::string::npos, "a refusal is one line", printable(input));
    return 0;
  }
  require(loftwise::reports::is_guid(report->guid), "an accepted report has a GUID", printable(input));
  for (char character : report->guid)
    require(!(character >= 'A' && character <= 'F'), "the GUID is kept in lower case", printable(input));
  require(report->log_gzip == fields.find("upload1")->second.content, "the log is kept as received", printable(input));
  require(!report->signature.empty() && report->signature.find('\n') == std::string::npos, "a signature is one line",
          printable(input));
  return 0;
}

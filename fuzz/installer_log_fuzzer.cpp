// The report service's readers of what installers send besides the form, on any bytes: the
// installer log reader and the tracking address reader never throw; a log's failure, causes and
// signature are single non-empty lines, the same on a second reading; an accepted tracking hit
// has a short word for its state and a printable installer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "reports/log_reading.hpp"
#include "reports/report_intake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using loftwise::fuzz::printable;
  using loftwise::fuzz::require;
  std::string_view input = loftwise::fuzz::as_text(data, size);

  auto reading = loftwise::reports::read_installer_log(input);
  auto one_line = [](const std::string& text) { return text.find('\n') == std::string::npos; };
  require(!reading.signature.empty() && one_line(reading.signature), "a signature is one non-empty line", printable(input));
  require(one_line(reading.failure), "a failure is one line", printable(input));
  for (const auto& cause : reading.causes) require(one_line(cause), "a cause is one line", printable(input));
  require(loftwise::reports::read_installer_log(input).signature == reading.signature, "a log reads the same twice",
          printable(input));

  auto hit = loftwise::reports::read_tracking_target("/track/" + std::string(input));
  if (!hit) {
    require(!hit.error().text().empty(), "a refused tracking address says why", printable(input));
    return 0;
  }
  require(!hit->state.empty() && hit->state.size() <= 32, "a state is a short word", printable(input));
  for (unsigned char character : hit->installer)
    require(character >= 0x20 && character != 0x7F, "an installer is printable", printable(input));
  return 0;
}

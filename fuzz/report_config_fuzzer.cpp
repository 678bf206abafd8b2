// The report endpoint's JSON answer, on any bytes: the reader never throws, and an answer
// it accepts, written out again as JSON, reads back to the same values.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz_check.hpp"
#include "report/problem_report.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using loftwise::fuzz::require;
  std::string_view input = loftwise::fuzz::as_text(data, size);

  auto config = loftwise::report::parse_bug_report_config(input);
  if (!config) {
    require(!config.error().message.empty(), "a refused answer says why", std::string(input));
    return 0;
  }
  // The reader checks the text as UTF-8, so writing it out cannot throw.
  nlohmann::json written = {{"version", config->version}, {"server_url", config->server_url}};
  std::string text = written.dump();
  auto again = loftwise::report::parse_bug_report_config(text);
  require(again.has_value(), "an accepted answer written out reads again", std::string(input) + " -> " + text);
  require(again->version == config->version && again->server_url == config->server_url,
          "an accepted answer written out reads to the same values", std::string(input) + " -> " + text);
  return 0;
}

#include "failure_cause.hpp"

#include "util/address_mask.hpp"

namespace loftwise::cli {
namespace {

std::string describe(const Error& error) {
  return util::mask_address_secrets(error.context.empty() ? error.text() : error.context + " error " + error.text());
}

void add_causes(const Error& error, std::vector<std::string>& lines) {
  for (const auto& cause : error.causes()) {
    lines.push_back(describe(cause));
    add_causes(cause, lines);
  }
}

}  // namespace

std::vector<std::string> failure_causes(const Error& failure) {
  std::vector<std::string> lines;
  // The short text is printed already; only where it happened is new.
  if (!failure.context.empty()) lines.push_back(describe(failure));
  add_causes(failure, lines);
  return lines;
}

}  // namespace loftwise::cli

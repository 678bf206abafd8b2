#pragma once
// The installer's log arrives gzip-compressed inside the report form. It is inflated in
// memory to be read, so the output is capped before it is produced: a few kilobytes that
// claim to be a log can otherwise inflate to gigabytes.
#include <cstddef>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace loftwise::reports {

struct InflateLimits {
  std::size_t largest_output = std::size_t{64} << 20;  // 64 MiB
  std::size_t largest_ratio = 200;                     // output at most 200 times the input
};

// The bytes of one or more gzip members, or an error whose text is one line: "not gzip
// data", "the log is cut short", or the limit that was passed.
Result<std::string> inflate_log(std::string_view compressed, const InflateLimits& limits = {});

}  // namespace loftwise::reports

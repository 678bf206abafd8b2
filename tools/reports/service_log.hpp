#pragma once
// The service's own log lines on standard error, in the installer's line format under the
// target loftwise::reports. Every line passes through the address masking first, so that a
// password or a signed query in an address that a report or a database error carries is
// never written out.
#include <string_view>

namespace loftwise::reports {

enum class LogLevel { info, warn, error };

void log_line(LogLevel level, std::string_view message);

}  // namespace loftwise::reports

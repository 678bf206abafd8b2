#pragma once
// The small commands the page needs around an installation.
#include <string>
#include <string_view>

#include "bridge/script_literal.hpp"
#include "bridge/shell.hpp"

namespace loftwise::core {

// The answer of `init`: {"env":{"traceURL":"<TRACE_URL or empty>"}} as compact JSON text.
std::string init_installer();

// Writes the page's own line into the installer log, unchanged.
void log_from_page(std::string_view message);

// Navigates the hidden tracer window to the url, replacing its history entry.
void post_state_to_tracer(bridge::Shell& shell, std::string_view url);

// Leaves the branding's extra information for the installed product; failures are ignored.
void write_extra_app_info(std::string_view name, std::string_view info);

// Closes the main window at once and ends the process 1.5 seconds later. Blocks its
// calling task for that time; a second call, once the window is gone, does nothing.
void quit_app(bridge::Shell& shell);

}  // namespace loftwise::core

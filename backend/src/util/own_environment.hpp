#pragma once
// Settings the installer gives itself through its environment: variables read by the
// libraries of its own window (GTK, and the web engine in this process and in the processes
// it starts for the page). The programs the installer starts itself (the archiver, the
// administrator runner, the installed application) get the environment the user gave it,
// without them: the installed application must not inherit how our window chose to render.
#include <string>
#include <vector>

namespace loftwise::util {

// Sets `name` to `value` in this process's environment unless it is set already (the user's
// own setting wins) and returns whether it did. Call it before other threads run: setenv
// is not safe against concurrent readers of the environment.
bool set_own_environment_variable(const std::string& name, const std::string& value);

// Whether `name` is set to anything but "" or "0", as the web engine reads its switches.
bool environment_switch_is_on(const std::string& name);

// This process's environment as "NAME=value" entries, without the variables that
// set_own_environment_variable set.
std::vector<std::string> environment_for_programs();

}  // namespace loftwise::util

#pragma once
// The arguments this process was started with, the program path first, wherever in the
// process they are needed: the install command honours "--feed-url" on the command line
// although it runs long after start-up, far from main().
#include <string>
#include <vector>

namespace loftwise::core {

std::vector<std::string> process_arguments();

}  // namespace loftwise::core

/*
 * Rebuilds the argument list on each call from the platform's own record: the C runtime's count
 * and vector on Apple systems, the proc file elsewhere, where a failed open gives an empty list.
 */
#include "core/process_arguments.hpp"

#if defined(__APPLE__)
#include <crt_externs.h>
#else
#include <fstream>
#include <iterator>
#endif

namespace loftwise::core {

std::vector<std::string> process_arguments() {
  std::vector<std::string> arguments;
#if defined(__APPLE__)
  int count = *_NSGetArgc();
  char** values = *_NSGetArgv();
  for (int index = 0; index < count; ++index) arguments.emplace_back(values[index]);
#else
  // The kernel's copy: every argument followed by a NUL byte.
  std::ifstream file("/proc/self/cmdline", std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::size_t start = 0;
  // "app\0\0x\0" gives "app", "" and "x": empty arguments survive, and the final NUL adds none.
  while (start < content.size()) {
    auto end = content.find('\0', start);
    if (end == std::string::npos) end = content.size();
    arguments.push_back(content.substr(start, end - start));
    start = end + 1;
  }
#endif
  return arguments;
}

}  // namespace loftwise::core

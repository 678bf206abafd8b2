// loftwise-sign: makes release keys and signs release feeds for installers built with the
// setting LOFTWISE_FEED_PUBLIC_KEY. A signature is Base64 of the 64-byte Ed25519 signature of
// the feed's exact bytes, written beside the feed as FEED.sig, where the installer looks.
// loftwise-release offers the same commands beside writing and checking whole releases; this
// program stays because the build makes the demo's key with it before the core exists.
#include <cstdio>
#include <string>
#include <vector>

#include "signing_commands.hpp"

int main(int argc, char** argv) {
  using namespace loftwise::signing;
  constexpr const char* program = "loftwise-sign";
  const std::string usage = "Usage:\n" + signing_usage(program) +
                            "\nExit codes: 0 done (verify: the signature is valid); 1 failed (verify: the signature is\n"
                            "missing, unreadable or wrong); 2 wrong usage.\n";
  std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.empty()) {
    std::fprintf(stderr, "%s: no command\n\n%s", program, usage.c_str());
    return exit_usage;
  }
  std::string command = arguments.front();
  arguments.erase(arguments.begin());
  if (command == "--help" || command == "-h" || command == "help") {
    std::fputs(usage.c_str(), stdout);
    return exit_success;
  }
  if (!is_signing_command(command)) {
    std::fprintf(stderr, "%s: unknown command: %s\n\n%s", program, command.c_str(), usage.c_str());
    return exit_usage;
  }
  return run_signing_command(program, command, arguments);
}

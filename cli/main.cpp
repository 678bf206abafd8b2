// loftwise-cli: one installation of this build's product, exactly as the page's `install`
// call runs it, without a window. Same feed override, log file, problem report and
// single-instance guard as the GUI installer.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "branding_request.hpp"
#include "util/build_settings.hpp"
#include "core/install_command.hpp"
#include "install/user_folders.hpp"
#include "platform/platform.hpp"
#include "platform/single_instance.hpp"
#include "stop_signals.hpp"
#include "terminal_progress.hpp"
#include "util/logging.hpp"

namespace {

using namespace loftwise;

constexpr int exit_success = 0;
constexpr int exit_failure = 1;
constexpr int exit_usage = 2;
constexpr int exit_another_instance = 3;

struct CommandLine {
  bool help = false;
  bool json = false;
  bool open = false;
  std::string problem;  // a usage error
};

CommandLine read_command_line(const std::vector<std::string>& arguments) {
  CommandLine line;
  for (std::size_t index = 1; index < arguments.size(); ++index) {
    const auto& argument = arguments[index];
    if (argument == "--help" || argument == "-h") line.help = true;
    else if (argument == "--json") line.json = true;
    else if (argument == "--open") line.open = true;
    else if (argument == "--debug") continue;  // read by the logging set-up
    else if (argument == "--feed-url") {
      // Read by the install command itself, as the GUI's would be.
      if (index + 1 == arguments.size()) line.problem = "--feed-url needs a location";
      ++index;
    } else {
      line.problem = "unknown argument: " + argument;
    }
  }
  return line;
}

std::string log_file_path() {
  auto folder = platform::log_dir(settings::installer_identifier);
  return folder ? (*folder / (std::string(settings::installer_name) + ".log")).string() : "(no log folder)";
}

void print_help(std::FILE* to) {
  std::string text = std::string("Usage: loftwise-cli [--json] [--open] [--feed-url LOCATION] [--debug]\n\n") + "Installs " +
                     std::string(settings::product_display_name) + " the way the installer window would, without a window.\n\n" +
                     "  --feed-url LOCATION  read the release feed from LOCATION instead of the built-in one;\n"
                     "                       a LOCATION ending in / gets latest-mac.yml appended. The FEED_URL\n"
                     "                       environment variable does the same; --feed-url wins over it.\n"
                     "  --json               print every event as one line of JSON,\n"
                     "                       {\"event\": NAME, \"payload\": PAYLOAD}, with the payload exactly as\n"
                     "                       the installer page receives it (events install_state_changed and\n"
                     "                       install_finished); nothing else is printed on standard output.\n"
                     "  --open               open the installed application afterwards (not done by default).\n"
                     "  --debug              write debug lines to the log as well.\n"
                     "  -h, --help           show this text.\n\n"
                     "On a terminal the current stage is shown with a progress bar, the bytes done, the\n"
                     "average speed and the time left. Log lines go to the installer's log file,\n  " +
                     log_file_path() + "\nWhen an installation fails, a problem report with that log is sent to the vendor.\n\n" +
                     "Only one installer of this product runs at a time, window or command line.\n\n" +
                     "Exit codes: 0 installed; 1 failed (standard error shows the error, a \"cause:\" line for\n" +
                     "each error it came from, and the log file's path);\n" +
                     "2 wrong arguments; 3 another installer of this product is running, or its lock file was\n" +
                     "replaced by a link or another user's file;\n" +
                     "130 stopped by SIGINT (Ctrl-C), 143 stopped by SIGTERM: the installation stops within\n" +
                     "about a second, sends no problem report, and the next run resumes its downloads.\n";
  std::fputs(text.c_str(), to);
}

// Standard output is ours (progress or JSON lines); the logging facility's standard-output
// copy of every line is sent to /dev/null, so that log lines go to the log file only.
std::FILE* take_standard_output() {
  std::fflush(stdout);
  int own = ::dup(STDOUT_FILENO);
  int null_device = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (own < 0 || null_device < 0) return stdout;
  ::fcntl(own, F_SETFD, FD_CLOEXEC);
  ::dup2(null_device, STDOUT_FILENO);
  ::close(null_device);
  std::FILE* output = ::fdopen(own, "w");
  return output != nullptr ? output : stdout;
}

int run(int argc, char** argv) {
  // From here on SIGINT and SIGTERM ask the installation to stop (main blocked them).
  std::stop_source stop;
  cli::StopSignalWatcher signals(stop);
  std::vector<std::string> arguments(argv, argv + argc);
  auto command_line = read_command_line(arguments);
  if (command_line.help) {
    print_help(stdout);
    return exit_success;
  }
  if (!command_line.problem.empty()) {
    std::fprintf(stderr, "loftwise-cli: %s\n", command_line.problem.c_str());
    print_help(stderr);
    return exit_usage;
  }

  // Claimed before the log file is opened: a refused second installer must not touch the
  // running one's log (its size rule could delete it).
  // The guard's lock lives in the product's per-user folder, where the installation writes.
  auto lock_folder = util::get_appdata_dir(settings::product_display_name);
  auto guard = lock_folder ? platform::acquire_single_instance(settings::installer_identifier, *lock_folder)
                           : std::unexpected(platform::AcquireFailure{false, lock_folder.error().text()});
  if (!guard && guard.error().another_instance_runs) {
    std::fprintf(stderr, "Another installer of %s is already running; wait for it to end and try again.\n",
                 std::string(settings::product_display_name).c_str());
    return exit_another_instance;
  }
  // A lock that cannot be taken safely keeps nothing out: the run stops as if another held it.
  if (!guard && guard.error().unsafe_lock) {
    std::fprintf(stderr, "The installer of %s cannot take its lock: %s. Remove it and try again.\n",
                 std::string(settings::product_display_name).c_str(), guard.error().message.c_str());
    return exit_another_instance;
  }

  auto request = cli::read_branding_request(settings::branding_app_info);
  if (!request) {
    std::fprintf(stderr, "%s\n", request.error().text().c_str());
    return exit_failure;
  }

  bool is_terminal = ::isatty(STDOUT_FILENO) == 1;
  std::FILE* output = take_standard_output();
  auto log_folder = platform::log_dir(settings::installer_identifier);
  if (!log_folder) {
    std::fprintf(stderr, "the log folder cannot be determined\n");
    return exit_failure;
  }
  auto log_file = *log_folder / (std::string(settings::installer_name) + ".log");
  if (auto started = logging::start(log_file, logging::debug_requested(arguments)); !started) {
    std::fprintf(stderr, "cannot open the log file %s: %s\n", log_file.string().c_str(), started.error().text().c_str());
    return exit_failure;
  }
  if (!guard) logging::root().info("single-instance guard unavailable: {}", guard.error().message);

  auto mode = command_line.json ? cli::OutputMode::json
              : is_terminal     ? cli::OutputMode::progress_line
                                : cli::OutputMode::plain_lines;
  cli::TerminalProgress terminal(output, mode);

  core::InstallCommandOptions options;
  options.arguments = arguments;
  options.stop = stop.get_token();
  if (!command_line.open) options.open_application = [](const std::filesystem::path&) {};

  install::AppInfo app_info;
  app_info.business = request->business;
  app_info.product = request->product;
  app_info.name = request->name;
  app_info.app_id = request->app_id;
  app_info.brand = request->brand;
  app_info.feed_url = request->feed_url;
  auto outcome = core::install(terminal, std::move(app_info), options);
  terminal.finish_line();

  // The user chose to stop: no error story, the code a shell expects. An installation that
  // got to its end before the stop took hold counts as installed.
  if (int signal_number = signals.received(); signal_number != 0 && outcome.ending != core::InstallOutcome::Ending::succeeded) {
    std::fflush(output);
    std::fprintf(stderr, "Stopped by %s; run again to resume the download.\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    return cli::exit_code_for_signal(signal_number);
  }

  switch (outcome.ending) {
    case core::InstallOutcome::Ending::succeeded:
      if (mode != cli::OutputMode::json) {
        auto applications = platform::applications_dir();
        std::fprintf(output, "Installed %s%s%s\n", request->name.c_str(), applications ? " in " : "",
                     applications ? applications->string().c_str() : "");
      }
      std::fflush(output);
      return exit_success;
    case core::InstallOutcome::Ending::failed:
    case core::InstallOutcome::Ending::cancelled:
      std::fflush(output);
      // The short text alone tells the user nothing to act on: the errors it came from and
      // where the whole story is follow it.
      std::fprintf(stderr, "%s\n", outcome.error.text().c_str());
      for (const auto& cause : outcome.error.cause_lines()) {
        std::fprintf(stderr, "cause: %s\n", cause.c_str());
      }
      std::fprintf(stderr, "log: %s\n", log_file.string().c_str());
      return exit_failure;
    case core::InstallOutcome::Ending::already_running: break;
  }
  std::fprintf(stderr, "Another installation is already running in this process.\n");
  return exit_another_instance;
}

}  // namespace

int main(int argc, char** argv) {
  // A reader that goes away (`loftwise-cli --json | head -n 1`) must not end an installation
  // halfway, perhaps between the old bundle and the new: a write to it fails with EPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  // Before any thread starts, so that all of them leave SIGINT and SIGTERM to the watcher.
  cli::block_stop_signals();
  // Every task of the installation has ended when run returns.
  int exit_code = run(argc, argv);
  std::fflush(nullptr);
  return exit_code;
}

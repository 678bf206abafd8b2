// Start-up of the GUI installer: arguments and log level, the single-instance
// guard, logging, the command table, the main window, the setup step (tracer window, then
// the main window's lookup), and the event loop until quit_app (or the closed main window)
// ends it; then the command tasks are stopped and waited for, and main returns.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/build_settings.hpp"
#include "core/commands.hpp"
#include "install/user_folders.hpp"
#include "platform/platform.hpp"
#include "platform/single_instance.hpp"
#include "bridge/bridge.hpp"
#include "shell/native_shell.hpp"
#include "util/logging.hpp"

namespace {

using namespace loftwise;

bool logging_started = false;

// Says why start-up failed; main returns the code it gives.
int fatal(const std::string& reason) {
  std::string message = "error while running the application: " + reason;
  if (logging_started) logging::root().error("{}", message);
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(nullptr);
  return 1;
}

// The holder's answer to a later launch: one line on standard output, nothing else.
void print_handed_over_launch(const platform::Launch& launch) {
  static std::mutex printing;
  std::string line = platform::launch_line(settings::installer_name, launch) + "\n";
  std::lock_guard lock(printing);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// What became of the guard: this process holds it (or runs without one when it cannot be set
// up), handed its launch to the installer that holds it, or was refused by a command-line
// installation that holds it.
struct Claim {
  enum class Outcome { run, handed_over, refused, unsafe_lock } outcome = Outcome::run;
  std::unique_ptr<platform::InstanceGuard> guard;
};

Claim claim_single_instance(const platform::Launch& launch, std::string& warning) {
  // The guard's lock lives in the product's per-user folder, where the installation writes.
  auto lock_folder = util::get_appdata_dir(settings::product_display_name);
  if (!lock_folder) {
    warning = "single-instance guard unavailable: " + lock_folder.error().text();
    return {};
  }
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto acquired = platform::acquire_single_instance(settings::installer_identifier, *lock_folder, print_handed_over_launch);
    if (acquired) return {Claim::Outcome::run, std::move(*acquired)};
    if (acquired.error().unsafe_lock) {
      warning = acquired.error().message;
      return {Claim::Outcome::unsafe_lock, {}};
    }
    if (!acquired.error().another_instance_runs) {
      warning = "single-instance guard unavailable: " + acquired.error().message;
      return {};
    }
    auto handed = platform::hand_over_launch(settings::installer_identifier, launch);
    if (handed) return {*handed == platform::HandOver::taken ? Claim::Outcome::handed_over : Claim::Outcome::refused, {}};
    // The holder may be ending just now; try to claim the guard again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Another run holds the guard but takes no launch: one in another login session, or one
  // whose hand-over name someone else holds. Running beside it would share its files.
  return {Claim::Outcome::refused, {}};
}

// Why this launch does not run: ending silently would leave the user wondering, so the user
// is told, on standard error and in a dialog when there is a display. The exit code is 3.
int tell_user_why_not_running(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::fflush(stderr);
  shell::show_message(settings::installer_name, text);
  return 3;
}

// Another installation of the product runs and takes no hand-over (the command line, or a
// run in another session).
int tell_another_installer_runs() {
  return tell_user_why_not_running("Another installer of " + std::string(settings::product_display_name) +
                                   " is already running; wait for it to end and try again.");
}

// The guard's lock file was replaced by a link or by someone else's file: running without it
// could share files with another run, or with whoever put it there. The user is told what
// to remove, as for a second installer, and nothing else happens.
int tell_lock_is_unsafe(const std::string& reason) {
  return tell_user_why_not_running("The installer of " + std::string(settings::product_display_name) +
                                   " cannot take its lock: " + reason + ". Remove it and try again.");
}

}  // namespace

int main(int argc, char** argv) {
  // A closed standard output (the log goes there too) or a peer that hangs up must not end
  // an installation halfway, perhaps between the old bundle and the new: the write fails
  // with EPIPE instead.
  std::signal(SIGPIPE, SIG_IGN);

  // 1. The arguments and the log level.
  auto launch = platform::current_launch(argc, argv);
  bool debug = logging::debug_requested(launch.arguments);

  // The single-instance guard comes before the log file is opened, so that a second launch
  // never touches the log of the running installer (its 40000-byte rule would delete it).
  std::string guard_warning;
  auto claim = claim_single_instance(launch, guard_warning);
  if (claim.outcome == Claim::Outcome::handed_over) return 0;
  if (claim.outcome == Claim::Outcome::refused) return tell_another_installer_runs();
  if (claim.outcome == Claim::Outcome::unsafe_lock) return tell_lock_is_unsafe(guard_warning);

  // 3. Logging: standard output and the log file.
  auto log_dir = platform::log_dir(settings::installer_identifier);
  if (!log_dir) return fatal("the log folder cannot be determined");
  auto log_file = *log_dir / (std::string(settings::installer_name) + ".log");
  if (auto started = logging::start(log_file, debug); !started)
    return fatal("cannot open the log file: " + started.error().text());
  logging_started = true;
  if (!guard_warning.empty()) logging::root().info("{}", guard_warning);
  logging::root().debug("{} {} starts, log file {}", settings::installer_name, settings::installer_version, log_file.string());

  // 5. The window shell and the command table as the one handler of page commands.
  shell::ShellOptions shell_options;
  shell_options.debug_pages = debug;
  auto created = shell::NativeShell::create(std::move(shell_options));
  if (!created) return fatal(created.error().text());
  auto& window_shell = **created;
  // The asynchronous commands' tasks. Declared after the shell, which they use: on every way
  // out of main they are stopped and waited for before the shell goes.
  core::CommandTasks command_tasks;
  window_shell.set_command_handler([&window_shell, &command_tasks](const bridge::CommandCall& call, bridge::CommandReply reply) {
    core::dispatch_command(window_shell, command_tasks, call, std::move(reply));
  });

  // The main window, from the configuration.
  shell::WindowOptions main_options{
      .label = std::string(bridge::main_window),
      .title = std::string(settings::installer_name),
      .url = std::string(bridge::main_page_url),
      .width = settings::main_window_width,
      .height = settings::main_window_height,
      .visible = true,
      .centred = true,
      .user_resizable = false,
      .page_bridge = true,
  };
  if (auto opened = window_shell.open_window(main_options); !opened) return fatal(opened.error().text());

  // 6. The setup step: the hidden tracer window, then the main window's lookup. The tracer
  // shows the vendor's tracking pages, so it gets a web process of its own, away from the
  // page that holds the command handler: a tracking page that computes without end (or is
  // taken over) cannot stall or reach the main page. That process starts only with the
  // first tracking address; an installation that tracks nothing never pays for it.
  auto setup = [&window_shell]() -> Result<> {
    shell::WindowOptions tracer_options{
        .label = std::string(bridge::tracer_window),
        .title = std::string(settings::installer_name),
        .url = std::string(bridge::tracer_page_url),
        .visible = false,
        .centred = false,
        .load_on_first_script = true,
    };
    if (auto opened = window_shell.open_window(tracer_options); !opened) return opened;
    if (!window_shell.has_window(bridge::main_window)) return fail("no window labelled main");
    return {};
  };

  // 7. Run until quit_app or the closed main window ends the loop. An installation still
  // running is stopped (its downloads within about a second, its partial records kept for
  // the next run); a problem report already on its way finishes within its own time-out.
  auto ran = window_shell.run(setup);
  command_tasks.stop_and_join();
  if (!ran) return fatal(ran.error().text());
  logging::root().flush();
  std::fflush(nullptr);
  return *ran;
}

#include "util/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>  // NOLINT(modernize-deprecated-headers): sigset_t and the POSIX signal calls live here
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <optional>
#include <stop_token>
#include <system_error>
#include <fmt/format.h>

#include "util/own_environment.hpp"

namespace loftwise::util {
namespace {

std::string system_error_text(int error_number) { return std::system_category().message(error_number); }

// Both ends close-on-exec, so that a program started from another thread at the same time
// does not inherit our pipe and keep it open after our child has ended.
Result<std::array<int, 2>> make_pipe() {
  std::array<int, 2> ends{};
#ifdef __linux__
  if (::pipe2(ends.data(), O_CLOEXEC) != 0) return fail(system_error_text(errno));
#else  // macOS has no pipe2; the window between the two calls is the best it offers
  if (::pipe(ends.data()) != 0) return fail(system_error_text(errno));
  for (int end : ends) ::fcntl(end, F_SETFD, FD_CLOEXEC);
#endif
  return ends;
}

void close_quietly(int& descriptor) {
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
}

// Reads both pipes until the child has closed them. Reading them together matters: a child
// that fills the pipe we are not reading would wait for us forever.
void drain(int output, int error, std::string* output_text, std::string& error_text) {
  std::array<char, 65536> buffer{};
  std::array<pollfd, 2> watched{pollfd{output, POLLIN, 0}, pollfd{error, POLLIN, 0}};
  int open_count = 2;
  while (open_count > 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (std::size_t index = 0; index < watched.size(); ++index) {
      auto& entry = watched[index];
      if (entry.fd < 0 || entry.revents == 0) continue;
      ssize_t count = ::read(entry.fd, buffer.data(), buffer.size());
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        entry.fd = -1;  // poll ignores negative descriptors
        --open_count;
        continue;
      }
      if (index == 0) {
        if (output_text != nullptr) output_text->append(buffer.data(), static_cast<std::size_t>(count));
      } else {
        error_text.append(buffer.data(), static_cast<std::size_t>(count));
      }
    }
  }
}

}  // namespace

std::string describe_exit_code(const std::optional<int>& exit_code) {
  return exit_code ? fmt::format("Some({})", *exit_code) : std::string("None");
}

Result<ProcessOutcome> run_process(const std::string& program, const std::vector<std::string>& arguments,
                                   const ProcessOptions& options) {
  int output_read = -1, output_write = -1, error_read = -1, error_write = -1;
  if (options.capture_output) {
    auto output_pipe = make_pipe();
    if (!output_pipe) return std::unexpected(output_pipe.error());
    auto error_pipe = make_pipe();
    if (!error_pipe) {
      ::close((*output_pipe)[0]);
      ::close((*output_pipe)[1]);
      return std::unexpected(error_pipe.error());
    }
    output_read = (*output_pipe)[0], output_write = (*output_pipe)[1];
    error_read = (*error_pipe)[0], error_write = (*error_pipe)[1];
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (options.capture_output) {
    posix_spawn_file_actions_adddup2(&actions, output_write, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, error_write, STDERR_FILENO);
  } else {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of ours reaches the program: not the log file, not a connection.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // We ignore SIGPIPE (a closed output must not end an installation); an ignored signal
  // stays ignored across exec, and the programs we start expect the default.
  sigset_t default_signals;
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  short flags = POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  auto environment = environment_for_programs();
  std::vector<char*> environment_entries;
  environment_entries.reserve(environment.size() + 1);
  for (auto& entry : environment) environment_entries.push_back(entry.data());
  environment_entries.push_back(nullptr);

  pid_t child = -1;
  int spawn_error = ::posix_spawnp(&child, program.c_str(), &actions, &attributes, argv.data(), environment_entries.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close_quietly(output_write);
  close_quietly(error_write);
  if (spawn_error != 0) {
    close_quietly(output_read);
    close_quietly(error_read);
    return fail(system_error_text(spawn_error));
  }

  // The kill stays possible until the program has ended, but not once it has been reaped:
  // its process id could then belong to another process.
  struct KillProgram {
    pid_t child;
    void operator()() const { ::kill(child, SIGKILL); }
  };
  std::optional<std::stop_callback<KillProgram>> kill_on_stop;
  if (options.stop.stop_possible()) kill_on_stop.emplace(options.stop, KillProgram{child});

  ProcessOutcome outcome;
  if (options.capture_output) {
    drain(output_read, error_read, options.keep_standard_output ? &outcome.standard_output : nullptr, outcome.standard_error);
  }
  close_quietly(output_read);
  close_quietly(error_read);

  if (kill_on_stop) {
    siginfo_t ended{};
    while (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill_on_stop.reset();  // waits for a kill under way
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return fail(system_error_text(errno));
  }
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  return outcome;
}

}  // namespace loftwise::util

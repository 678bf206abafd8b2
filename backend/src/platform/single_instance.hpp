#pragma once
// The single-instance guard: one installer per product and user at a time. The first
// process claims the guard; a later launch of the GUI hands its arguments and working
// directory to the holder and ends (telling the user when the holder is the command-line
// installer, which refuses hand-overs), and the command-line installer refuses to run
// (exit code 3) while another instance holds the guard.
//
// What guards, on every system, is an advisory lock on a file in the product's per-user
// folder (instance_lock.hpp), held for the whole run: it does not depend on the session, and
// nobody else can take it. Beside it, on Linux, an abstract Unix socket named after the
// identifier, the user id and the login session (its XDG_RUNTIME_DIR, as a session bus would
// be) carries the hand-over; the kernel frees lock and name when their holder ends, however
// it ends. Both sides check with SO_PEERCRED that the peer runs as the same user. A name
// taken by someone else costs the hand-over, never the guard. macOS has no hand-over.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace loftwise::platform {

// One launch of the program: its arguments (the program path first) and working directory.
struct Launch {
  std::vector<std::string> arguments;
  std::string working_directory;

  friend bool operator==(const Launch&, const Launch&) = default;
};

// This process's launch: argv and the current working directory.
Launch current_launch(int argc, char** argv);

// Called on a thread of the guard with each launch that a later instance hands over.
using LaunchCallback = std::function<void(const Launch&)>;

// Holds the guard until destroyed.
class InstanceGuard {
 public:
  virtual ~InstanceGuard() = default;
};

struct AcquireFailure {
  bool another_instance_runs = false;  // false: the guard itself could not be set up
  std::string message;
  // The lock's path holds a link or something else than a file of this user: another run
  // could not be kept out, so no run may go on (unlike a guard that is merely unavailable,
  // such as a file system without locks).
  bool unsafe_lock = false;
};

// Claims the guard for the identifier (the installer's bundle identifier) and this user;
// `lock_folder` is the product's per-user folder (the one that holds componments.json),
// created when missing. Fails with another_instance_runs when a running process holds it, and
// with unsafe_lock when the lock file cannot be taken safely.
std::expected<std::unique_ptr<InstanceGuard>, AcquireFailure> acquire_single_instance(std::string_view identifier,
                                                                                      const std::filesystem::path& lock_folder,
                                                                                      LaunchCallback on_launch = {});

// What the holder did with a handed-over launch: took it (a window installer, whose callback
// got it), or refused it (a holder without a callback: the command-line installer, which
// has no window to offer the user).
enum class HandOver { taken, refused };

// Hands a launch to the process that holds the guard; succeeds once the holder has
// answered.
Result<HandOver> hand_over_launch(std::string_view identifier, const Launch& launch);

// ---- pure helpers, compiled and tested on every system --------------------------------------

// The bytes that carry a launch between the two processes, and back. decode_launch accepts
// exactly what encode_launch writes; anything else gives nothing.
std::string encode_launch(const Launch& launch);
std::optional<Launch> decode_launch(std::string_view bytes);

// The line the holder prints for a handed-over launch:
//   <product name>, ["<argument>", "<argument>"], <working directory>
// Quotes, backslashes and control characters in arguments are escaped.
std::string launch_line(std::string_view product_name, const Launch& launch);

// The abstract socket name of the Linux guard (without the leading NUL byte); `session` is
// the login session's runtime folder (XDG_RUNTIME_DIR), empty when there is none.
std::string single_instance_socket_name(std::string_view identifier, unsigned user_id, std::string_view session);

}  // namespace loftwise::platform

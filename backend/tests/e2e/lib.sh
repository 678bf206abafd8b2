# Shared helpers of the whole-program tests: a private Xvfb, a temporary HOME, loopback
# peers, and waiting for log lines. Source it, then call e2e_setup "$1".
set -euo pipefail

E2E_DIR=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
E2E_PIDS=()

e2e_fail() {
  echo "FAIL: $*" >&2
  if [ -n "${E2E_STDOUT:-}" ] && [ -f "$E2E_STDOUT" ]; then
    echo "--- program output" >&2
    tail -n 40 "$E2E_STDOUT" >&2
  fi
  exit 1
}

e2e_pass() { echo "ok: $*"; }

e2e_cleanup() {
  local pid
  for pid in "${E2E_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  for pid in "${E2E_PIDS[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  [ -n "${E2E_TMP:-}" ] && rm -rf "$E2E_TMP"
}

# Remembers a process to end on exit.
e2e_track() { E2E_PIDS+=("$1"); }

# e2e_setup BUILD_DIR: temporary HOME and XDG folders, a private Xvfb on a free display.
e2e_setup() {
  E2E_BUILD=$(cd "$1" && pwd)
  E2E_PROGRAM="$E2E_BUILD/bin/loftwise"
  [ -x "$E2E_PROGRAM" ] || e2e_fail "no program at $E2E_PROGRAM"
  E2E_TMP=$(mktemp -d /tmp/loftwise-e2e.XXXXXX)
  trap e2e_cleanup EXIT
  export HOME="$E2E_TMP/home"
  mkdir -p "$HOME"
  unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME TRACE_URL FEED_URL WAYLAND_DISPLAY
  export XDG_RUNTIME_DIR="$E2E_TMP/runtime"
  mkdir -m 700 -p "$XDG_RUNTIME_DIR"
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11
  E2E_LOG_FILE="$HOME/.local/state/com.sonvera.streamrec.converter.installer/Sonvera Stream Recorder Installer.log"
  E2E_TITLE="Sonvera Stream Recorder Installer"
  e2e_start_xvfb
}

e2e_start_xvfb() {
  local number
  for number in $(seq 90 190); do
    [ -e "/tmp/.X$number-lock" ] || [ -e "/tmp/.X11-unix/X$number" ] && continue
    Xvfb ":$number" -nolisten tcp -screen 0 1280x800x24 >"$E2E_TMP/xvfb-$number.log" 2>&1 &
    local pid=$!
    local waited
    for waited in $(seq 50); do
      if [ -e "/tmp/.X11-unix/X$number" ] && DISPLAY=":$number" xdpyinfo >/dev/null 2>&1; then
        e2e_track "$pid"
        export DISPLAY=":$number"
        return 0
      fi
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  e2e_fail "could not start Xvfb"
}

# e2e_start_program [ARGS...]: starts the installer in the background; sets E2E_PID and
# E2E_STDOUT; the exit code lands in $E2E_TMP/exit-code.
e2e_start_program() {
  E2E_STDOUT="$E2E_TMP/stdout.log"
  (
    set +e
    "$E2E_PROGRAM" "$@" >"$E2E_STDOUT" 2>&1
    echo $? >"$E2E_TMP/exit-code"
  ) &
  E2E_WRAPPER=$!
  local waited
  for waited in $(seq 100); do
    E2E_PID=$(pgrep -P "$E2E_WRAPPER" -x loftwise || true)
    [ -n "$E2E_PID" ] && break
    sleep 0.05
  done
  [ -n "$E2E_PID" ] || e2e_fail "the program did not start"
  e2e_track "$E2E_PID"
  e2e_track "$E2E_WRAPPER"
}

# e2e_wait_for FILE TEXT [SECONDS]: waits until the file holds a line containing TEXT.
e2e_wait_for() {
  local file=$1 text=$2 seconds=${3:-20} waited
  for waited in $(seq $((seconds * 20))); do
    [ -f "$file" ] && grep -qF -- "$text" "$file" && return 0
    sleep 0.05
  done
  return 1
}

# e2e_loopback_server DIRECTORY: serves the folder on 127.0.0.1, logging each request's
# path (as sent) to $E2E_TMP/requests.log; sets E2E_PORT.
e2e_loopback_server() {
  local port_file="$E2E_TMP/port"
  E2E_REQUESTS="$E2E_TMP/requests.log"
  : >"$E2E_REQUESTS"
  python3 "$E2E_DIR/loopback_server.py" "$1" "$E2E_REQUESTS" "$port_file" &
  e2e_track $!
  E2E_PORT=$(e2e_port_from "$port_file")
  [ -n "$E2E_PORT" ] || e2e_fail "the loopback server did not start"
}

# e2e_port_from FILE: the port a peer started in the background writes to FILE once it
# listens; empty when it has not within 5 s.
e2e_port_from() {
  local waited
  for waited in $(seq 100); do
    [ -s "$1" ] && break
    sleep 0.05
  done
  cat "$1" 2>/dev/null || true
}

# e2e_silent_server: a loopback peer that accepts connections and never answers; sets
# E2E_SILENT_PORT. An installation fed from it stays at "Parsing" for the client's time-out.
e2e_silent_server() {
  local port_file="$E2E_TMP/silent-port"
  python3 -c '
import socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(16)
open(sys.argv[1], "w").write(str(server.getsockname()[1]))
held = []
while True:
    held.append(server.accept()[0])
' "$port_file" &
  e2e_track $!
  E2E_SILENT_PORT=$(e2e_port_from "$port_file")
  [ -n "$E2E_SILENT_PORT" ] || e2e_fail "the silent server did not start"
}

# The X windows of the program that are mapped (viewable), one id a line.
e2e_visible_windows() { xdotool search --all --onlyvisible --pid "$1" 2>/dev/null || true; }

# The web processes of the program (one per web view).
e2e_web_processes() { pgrep -P "$1" -f "/WebKitWebProcess( |$)" || true; }

# Number of distinct colours of a picture.
e2e_colours() { convert "$1" -format %k info:; }

# Now in milliseconds.
e2e_now_ms() { date +%s%3N; }

#!/usr/bin/env bash
# A window installer started while loftwise-cli installs the same product: the command line
# holds the single-instance guard and refuses the hand-over (or, from another login session
# with its own runtime folder, cannot be reached for one), so the window installer tells
# the user on standard error and in a dialog, opens no page, and ends (code 3) once the
# dialog is closed. The dialog is closed by the test as a window manager would, and every
# wait has a time limit, so that a dialog that never appears or never goes fails the test
# instead of blocking it.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"
CLI="$E2E_BUILD/bin/loftwise-cli"
[ -x "$CLI" ] || e2e_fail "no program at $CLI"

# The command line reads a feed from a peer that never answers: it holds the guard meanwhile.
e2e_silent_server
FEED_URL="http://127.0.0.1:$E2E_SILENT_PORT/latest-mac.yml" "$CLI" >"$E2E_TMP/cli.out" 2>&1 &
cli_pid=$!
e2e_track "$cli_pid"
e2e_wait_for "$E2E_LOG_FILE" "start get feed info from http://127.0.0.1:$E2E_SILENT_PORT" 20 ||
  e2e_fail "the command-line installation did not start"

mkdir -m 700 -p "$E2E_TMP/runtime-two"
for each in "same session|$XDG_RUNTIME_DIR" "another session|$E2E_TMP/runtime-two"; do
  case_name=${each%%|*}
  gui_runtime=${each#*|}
  XDG_RUNTIME_DIR="$gui_runtime" "$E2E_PROGRAM" >"$E2E_TMP/gui.out" 2>"$E2E_TMP/gui.err" &
  gui_pid=$!
  e2e_track "$gui_pid"

  dialog=""
  for waited in $(seq 200); do
    dialog=$(xdotool search --onlyvisible --pid "$gui_pid" 2>/dev/null | head -n 1 || true)
    [ -n "$dialog" ] && break
    kill -0 "$gui_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$dialog" ] || e2e_fail "$case_name: no dialog appeared (stderr: $(cat "$E2E_TMP/gui.err"))"
  [ "$(xdotool getwindowname "$dialog")" = "$E2E_TITLE" ] || e2e_fail "$case_name: the dialog is titled $(xdotool getwindowname "$dialog")"
  expected="Another installer of Sonvera Stream Recorder is already running; wait for it to end and try again."
  e2e_wait_for "$E2E_TMP/gui.err" "$expected" 5 || e2e_fail "$case_name: standard error says: $(cat "$E2E_TMP/gui.err")"
  [ -z "$(e2e_web_processes "$gui_pid")" ] || e2e_fail "$case_name: the refused installer started a page"
  kill -0 "$gui_pid" 2>/dev/null || e2e_fail "$case_name: the installer ended before its dialog was closed"
  e2e_pass "$case_name: a dialog and standard error tell that another installer runs"

  python3 "$E2E_DIR/x11_close_request.py" "$dialog"
  for waited in $(seq 100); do
    kill -0 "$gui_pid" 2>/dev/null || break
    sleep 0.1
  done
  if kill -0 "$gui_pid" 2>/dev/null; then e2e_fail "$case_name: the installer did not end when its dialog was closed"; fi
  set +e
  wait "$gui_pid"
  code=$?
  set -e
  [ "$code" -eq 3 ] || e2e_fail "$case_name: the refused installer ended with $code"
  [ ! -s "$E2E_TMP/gui.out" ] || e2e_fail "$case_name: the refused installer printed: $(cat "$E2E_TMP/gui.out")"
  kill -0 "$cli_pid" 2>/dev/null || e2e_fail "$case_name: the command-line installation did not go on"
  e2e_pass "$case_name: closing the dialog ends the installer with code 3; the command line goes on"
done

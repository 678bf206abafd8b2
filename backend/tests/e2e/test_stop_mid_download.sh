#!/usr/bin/env bash
# Stopping in the middle of a four-range download, as whole programs: the installer window is
# closed (close request, then Quit), and loftwise-cli gets SIGINT, then SIGTERM. Each time the
# process ends soon, with nothing of it left running (the process is gone and its log gets no
# line afterwards), the CLI with 130 or 143, no problem report reaches the report endpoint, the
# partial records of the four ranges stay beside the archive, and a second run resumes from
# them ("resume installer at ...") and installs.
#
#   test_stop_mid_download.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
CLI="$E2E_BUILD/bin/loftwise-cli"
[ -x "$CLI" ] || e2e_fail "no program at $CLI"
NAME="Sonvera Stream Recorder"
LOG_TAIL="com.sonvera.streamrec.converter.installer/$NAME Installer.log"

# ---- a release whose product archive is large enough for four ranges (over 90 MiB) ----
SERVED="$E2E_TMP/served"
mkdir -p "$SERVED/release" "$E2E_TMP/staging/$NAME.app/Contents/MacOS"
head -c 100000000 /dev/urandom >"$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder"
echo "<plist/>" >"$E2E_TMP/staging/$NAME.app/Contents/Info.plist"
"$E2E_BUILD/bin/7z" a -tzip -mx0 "$SERVED/release/app.zip" "$E2E_TMP/staging/$NAME.app" >/dev/null

# release_server.py ROOT UPLOADS PORT_FILE [PORT]
start_server() {
  python3 "$E2E_DIR/release_server.py" "$SERVED" "$2" "$1" ${3:-} 2>>"$E2E_TMP/server.log" &
  e2e_track $!
  [ -n "$(e2e_port_from "$1")" ]
}
: >"$E2E_TMP/server.log"
start_server "$E2E_TMP/port" "$E2E_TMP/uploads-unused" || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$(cat "$E2E_TMP/port")"
FEED="$ORIGIN/release/latest-mac.yml"
python3 - "$SERVED/release" "$ORIGIN" <<'PY'
import base64, hashlib, os, sys
folder, origin = sys.argv[1], sys.argv[2]
digest = hashlib.sha512()
with open(os.path.join(folder, "app.zip"), "rb") as archive:
    for block in iter(lambda: archive.read(1 << 20), b""):
        digest.update(block)
size = os.path.getsize(os.path.join(folder, "app.zip"))
assert size > 3 * 31457280, "the archive must be large enough for four ranges"
# The archive comes through the throttled path (about 1 MB/s a connection), so that the
# download is still under way when the test stops it.
with open(os.path.join(folder, "latest-mac.yml"), "w") as feed:
    feed.write("version: 2.10\nfiles:\n  - url: %s/throttled/release/app.zip\n    sha512: %s\n    size: %d\ncomponments: []\n"
               % (origin, base64.b64encode(digest.digest()).decode(), size))
PY

# The report endpoint is a build setting; serve it when its loopback port is free, to see
# that no report arrives.
REPORT_SERVER=$(sed -n 's/^LOFTWISE_REPORT_SERVER:[A-Z]*=//p' "$E2E_BUILD/CMakeCache.txt")
REPORT_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$REPORT_SERVER")
REPORTS="$E2E_TMP/reports"
HAVE_REPORTS=0
if [ -n "$REPORT_PORT" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$REPORT_PORT") 2>/dev/null &&
   start_server "$E2E_TMP/report-port" "$REPORTS" "$REPORT_PORT"; then
  HAVE_REPORTS=1
else
  echo "note: report endpoint $REPORT_SERVER not served here; the absence of a report is not checked"
fi

# fresh_home LABEL: a HOME of its own for each way of stopping; sets LOG_FILE and CACHE.
fresh_home() {
  export HOME="$E2E_TMP/home-$1"
  mkdir -p "$HOME"
  LOG_FILE="$HOME/.local/state/$LOG_TAIL"
  CACHE="$HOME/.local/share/$NAME/installer-cache/installer"
  SERVER_LINES=$(wc -l <"$E2E_TMP/server.log")
  curl -sf "$ORIGIN/control/throttle" >/dev/null || e2e_fail "the release server cannot be throttled"
}

# wait_for_four_ranges: waits until all four ranges of the archive are coming in.
wait_for_four_ranges() {
  e2e_wait_for "$LOG_FILE" "start download installer" 30 || e2e_fail "the download did not start"
  local waited
  for waited in $(seq 100); do
    [ "$(tail -n +$((SERVER_LINES + 1)) "$E2E_TMP/server.log" | grep -c 'GET /throttled/release/app.zip')" -ge 4 ] && break
    sleep 0.1
  done
  # A moment of transfer, so that every range has bytes on disk.
  sleep 2
}

# wait_until_gone PID: the time in ms until the process has ended (empty after 10 s).
wait_until_gone() {
  local started waited
  started=$(e2e_now_ms)
  for waited in $(seq 1000); do
    if ! kill -0 "$1" 2>/dev/null; then
      echo $(($(e2e_now_ms) - started))
      return 0
    fi
    sleep 0.01
  done
}

# check_after_stop WHAT: the log ends with the stopped run and gets nothing more; the
# partial record holds four ranges with bytes; no report went out.
check_after_stop() {
  local size_at_end
  size_at_end=$(stat -c %s "$LOG_FILE")
  grep -qF "failed to install app: installation cancelled" "$LOG_FILE" || e2e_fail "$1: the run did not end as stopped"
  if grep -qF "report error to " "$LOG_FILE"; then e2e_fail "$1: a problem report was sent"; fi
  sleep 1.5
  [ "$(stat -c %s "$LOG_FILE")" = "$size_at_end" ] || e2e_fail "$1: the log grew after the process had ended: $(tail -c +$((size_at_end + 1)) "$LOG_FILE")"
  python3 - "$CACHE/app.zip.partial.json" <<'PY' || e2e_fail "$1: no partial record of four ranges with bytes"
import json, sys
record = json.load(open(sys.argv[1]))
ranges = record["ranges"]
assert len(ranges) == 4, ranges
assert all(part["written"] > 0 for part in ranges), ranges
assert sum(part["written"] for part in ranges) < record["size"], ranges
PY
  if [ "$HAVE_REPORTS" = 1 ] && [ -n "$(ls "$REPORTS" 2>/dev/null)" ]; then e2e_fail "$1: the report endpoint received an upload"; fi
}

# resume_and_install WHAT: a second run, at full speed, resumes the four ranges and installs.
resume_and_install() {
  curl -sf "$ORIGIN/control/unthrottle" >/dev/null || e2e_fail "the release server cannot be unthrottled"
  set +e
  FEED_URL="$FEED" "$CLI" >"$E2E_TMP/resume.out" 2>"$E2E_TMP/resume.err"
  local code=$?
  set -e
  [ $code -eq 0 ] || { cat "$E2E_TMP/resume.err" >&2; e2e_fail "$1: the second run ended with $code"; }
  grep -qE "resume installer at [1-9][0-9]* of " "$LOG_FILE" || e2e_fail "$1: the second run did not resume"
  cmp -s "$HOME/Applications/$NAME.app/Contents/MacOS/recorder" "$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder" ||
    e2e_fail "$1: the installed application differs from the release"
  [ ! -e "$CACHE/app.zip.partial.json" ] || e2e_fail "$1: the record outlived the complete download"
}

# ---- the window: a close request, answered with Quit, in the middle of the download ----
fresh_home window
E2E_LOG_FILE="$LOG_FILE"
FEED_URL="$FEED" TRACE_URL="$ORIGIN/track/page" e2e_start_program --debug
wait_for_four_ranges
window=$(e2e_visible_windows "$E2E_PID" | head -n 1)
[ -n "$window" ] || e2e_fail "no window to close"
python3 "$E2E_DIR/x11_close_request.py" "$window"
e2e_wait_for "$LOG_FILE" "close request of window main offered to its page" 10 || e2e_fail "the close request did not reach the page"
sleep 0.5
# The dialog's Quit button: 436 x 156 dialog centred in 588 x 388, buttons right-aligned.
xdotool mousemove --window "$window" 352 238 click 1
e2e_wait_for "$LOG_FILE" "quit app" 5 || e2e_fail "Quit did not reach the backend"
took=$(wait_until_gone "$E2E_PID")
[ -n "$took" ] || e2e_fail "the installer did not end after Quit"
wait "$E2E_WRAPPER" || true
[ "$(cat "$E2E_TMP/exit-code")" = 0 ] || e2e_fail "exit code $(cat "$E2E_TMP/exit-code") after Quit"
# quit_app's own pause of 1.5 s after closing the window, then at most 2 s.
(( took <= 3500 )) || e2e_fail "the installer ended $took ms after quit_app"
check_after_stop "window"
e2e_pass "window quit in the middle of the download: ended $took ms after quit_app, code 0, records kept, no report"
resume_and_install "window"
e2e_pass "after the window's quit, the next run resumed and installed"

# ---- the command line: SIGINT, then SIGTERM ----
for signal in INT TERM; do
  fresh_home "cli-$signal"
  FEED_URL="$FEED" "$CLI" >"$E2E_TMP/cli.out" 2>"$E2E_TMP/cli.err" &
  cli_pid=$!
  e2e_track "$cli_pid"
  wait_for_four_ranges
  kill -s "$signal" "$cli_pid"
  took=$(wait_until_gone "$cli_pid")
  [ -n "$took" ] || e2e_fail "SIG$signal: loftwise-cli did not end"
  set +e
  wait "$cli_pid"
  code=$?
  set -e
  expected=$([ "$signal" = INT ] && echo 130 || echo 143)
  [ "$code" = "$expected" ] || { cat "$E2E_TMP/cli.err" >&2; e2e_fail "SIG$signal: exit code $code, not $expected"; }
  (( took <= 2000 )) || e2e_fail "SIG$signal: loftwise-cli ended $took ms after the signal"
  grep -qF "Stopped by SIG$signal" "$E2E_TMP/cli.err" || e2e_fail "SIG$signal: standard error does not say so"
  check_after_stop "SIG$signal"
  e2e_pass "SIG$signal in the middle of the download: ended after $took ms with $code, records kept, no report"
  resume_and_install "SIG$signal"
  e2e_pass "after SIG$signal, the next run resumed and installed"
done

#!/usr/bin/env bash
# The real installer under Xvfb installs the demo release from a loopback demo server: the
# application lands in the temporary HOME's applications folder with its component record,
# the page goes through its stages (the log's tracker lines and the tracking pages the
# hidden window requested), and the process ends by itself with code 0. A release whose
# archive is missing shows the error view instead: the process stays, the log has the
# failure, Retry runs the installation again, and a close request answered with Quit ends it.
#
#   test_gui_install.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
SERVER="$E2E_BUILD/bin/loftwise-demo-server"
[ -x "$SERVER" ] || e2e_fail "no demo server at $SERVER"
NAME="Sonvera Stream Recorder"
BUNDLE="$HOME/Applications/$NAME.app"
RECORD="$HOME/.local/share/$NAME/componments.json"

# start_demo_server ROOT PORT OUTPUT: starts a demo server; prints its origin.
start_demo_server() {
  "$SERVER" --root "$1" --port "$2" --log "$3.requests" >"$3" 2>&1 &
  e2e_track $!
  e2e_wait_for "$3" "listening on " 10 || return 1
  sed -n 's/^listening on //p' "$3" | head -n 1
}

# ---- a release served on a free loopback port, made for that origin ----
# Its archives come through release_server.py's throttled path (about 1 MB/s a connection),
# so that the download lasts long enough for the page to show it between its 150 ms windows.
RELEASE="$E2E_TMP/release"
mkdir -p "$RELEASE/www"
python3 "$E2E_DIR/release_server.py" "$RELEASE/www" "$E2E_TMP/uploads-unused" "$E2E_TMP/port" 2>"$E2E_TMP/requests.log" &
e2e_track $!
for waited in $(seq 100); do [ -s "$E2E_TMP/port" ] && break; sleep 0.05; done
[ -s "$E2E_TMP/port" ] || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$(cat "$E2E_TMP/port")"
REQUESTS="$E2E_TMP/requests.log"
bash "$SOURCE/demo/make_release" "$RELEASE" "$E2E_BUILD/bin/7z" "$ORIGIN/throttled" >/dev/null || e2e_fail "make_release failed"
FEED="$ORIGIN/releases/streamrec/latest-mac.yml"
# The same release with its product archive missing: nothing can heal that download.
mkdir -p "$RELEASE/www/broken"
sed 's/-mac\.zip/-missing.zip/' "$RELEASE/www/releases/streamrec/latest-mac.yml" >"$RELEASE/www/broken/latest-mac.yml"
TRACKER="$ORIGIN/track/page"

# The program runs from a folder of its own beside an archiver that takes its time: each
# unpacking then lasts long enough for the hidden tracer to load the "Installing" page before
# the next state replaces it (on this machine the real one unpacks the demo in milliseconds).
mkdir -p "$E2E_TMP/bin"
cp "$E2E_BUILD/bin/loftwise" "$E2E_TMP/bin/loftwise"
printf '#!/bin/sh\nsleep 0.5\nexec "%s" "$@"\n' "$E2E_BUILD/bin/7z" >"$E2E_TMP/bin/7z"
chmod +x "$E2E_TMP/bin/7z"
E2E_PROGRAM="$E2E_TMP/bin/loftwise"

# The report endpoint is a build setting; serve it when its loopback port is free.
REPORT_SERVER=$(sed -n 's/^LOFTWISE_REPORT_SERVER:[A-Z]*=//p' "$E2E_BUILD/CMakeCache.txt")
REPORT_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$REPORT_SERVER")
HAVE_REPORTS=0
if [ -n "$REPORT_PORT" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$REPORT_PORT") 2>/dev/null; then
  mkdir -p "$E2E_TMP/reporting/www"
  start_demo_server "$E2E_TMP/reporting/www" "$REPORT_PORT" "$E2E_TMP/report-server.out" >/dev/null && HAVE_REPORTS=1
fi
[ "$HAVE_REPORTS" = 1 ] || echo "note: report endpoint $REPORT_SERVER not served here; the problem report is not checked"

# screenshot FILE: the screen while the program's window shows. The whole screen is taken:
# import waits forever on a window that goes away meanwhile.
screenshot() {
  [ -n "$(e2e_visible_windows "$E2E_PID" | head -n 1)" ] || return 1
  timeout 10 import -window root "$1"
}

# The page quits 300 ms after success, a time in which a loaded machine may let the window go
# before a test that first noticed success and then looked for the window takes a picture.
# So a camera watches the log itself and, from success on, takes the screen over and over
# (each picture begun after success, numbered, in a format that needs no encoding) until the
# program ends. Before success it only watches, leaving the processors to the page.
# camera DIRECTORY: runs until the program ends.
camera() {
  local number=0
  mkdir -p "$1"
  while kill -0 "$E2E_PID" 2>/dev/null; do
    if [ "$number" -gt 0 ] || grep -qF "postStateToTracker $TRACKER?state=success&" "$E2E_STDOUT"; then
      number=$((number + 1))
      timeout 10 import -window root "$1/$(printf '%04d' "$number").ppm" 2>/dev/null || true
    else
      sleep 0.01
    fi
  done
}

# success_picture DIRECTORY FILE: the last picture begun after success that shows a window
# (with the window gone, Xvfb's screen is one colour), as FILE.
success_picture() {
  local picture
  for picture in $(ls -r "$1"/[0-9]*.ppm 2>/dev/null); do
    if [ "$(e2e_colours "$picture")" -gt 1 ]; then
      convert "$picture" "$2"
      return
    fi
  done
  return 1
}

# tracker_states FILE: the states the page posted to the tracker, in order, one a line.
tracker_states() { grep -oE "postStateToTracker [^ ]*[?]state=[A-Za-z]+&nocache=[0-9]+$" "$1" | sed -E 's/.*state=([A-Za-z]+)&.*/\1/'; }

# ---- a successful installation ----
FEED_URL="$FEED" TRACE_URL="$TRACKER" e2e_start_program
e2e_wait_for "$E2E_STDOUT" "postStateToTracker $TRACKER?state=Installing&" 60 || e2e_fail "the page never showed Installing"
camera "$E2E_TMP/frames" &
camera_task=$!
e2e_wait_for "$E2E_STDOUT" "postStateToTracker $TRACKER?state=success&" 60 || e2e_fail "the page never showed success"
succeeded=$(e2e_now_ms)
ended=""
for waited in $(seq 600); do
  if ! kill -0 "$E2E_PID" 2>/dev/null; then ended=$(e2e_now_ms); break; fi
  sleep 0.01
done
[ -n "$ended" ] || e2e_fail "the installer did not end by itself after success"
wait "$camera_task"
success_picture "$E2E_TMP/frames" "$E2E_TMP/success.png" || e2e_fail "no picture of the window after success"
rm -rf "$E2E_TMP/frames"
wait "$E2E_WRAPPER" || true
[ "$(cat "$E2E_TMP/exit-code")" = 0 ] || e2e_fail "exit code $(cat "$E2E_TMP/exit-code") after success"
# 300 ms until quit_app, then 1.5 s until the process ends.
(( ended - succeeded >= 1500 && ended - succeeded <= 4000 )) || e2e_fail "the installer ended $((ended - succeeded)) ms after success"
e2e_pass "installed and ended by itself with code 0, $((ended - succeeded)) ms after success"

grep -qF "install music/streamrec/sonvera, name: $NAME, com.sonvera.streamrec.converter, feed $FEED" "$E2E_LOG_FILE" ||
  e2e_fail "the log has no install line for $FEED"
grep -qF "quit app" "$E2E_LOG_FILE" || e2e_fail "the page did not call quit_app"
[ -d "$BUNDLE" ] || e2e_fail "no application at $BUNDLE"
archive_listing() { "$E2E_BUILD/bin/7z" l -slt "$1" | sed -n 's/^Path = //p' | grep -F "$NAME.app/" | sed "s|^$NAME.app/||" | sort; }
(cd "$BUNDLE" && find . -mindepth 1 | sed 's|^\./||' | sort) >"$E2E_TMP/installed.txt"
archive_listing "$RELEASE/www/releases/streamrec/"*-mac.zip >"$E2E_TMP/released.txt"
[ -s "$E2E_TMP/released.txt" ] && cmp -s "$E2E_TMP/installed.txt" "$E2E_TMP/released.txt" ||
  e2e_fail "the installed application's files differ from the archive's: $(diff "$E2E_TMP/released.txt" "$E2E_TMP/installed.txt" | head -n 5)"
python3 - "$RECORD" <<'PY' || e2e_fail "componments.json is wrong"
import json, sys
record = json.load(open(sys.argv[1]))
assert list(record) == ["plugins"], record
assert record["plugins"]["version"] == "1.4.0", record
PY
e2e_pass "the application ($(wc -l <"$E2E_TMP/installed.txt") entries) and componments.json are in the temporary HOME"

# The page's stages: every one posted once, in order, to the override address, and loaded
# by the hidden tracer window.
printf 'Parsing\nDownloading\nInstalling\nsuccess\n' | cmp -s - <(tracker_states "$E2E_LOG_FILE") ||
  e2e_fail "the page posted the states: $(tracker_states "$E2E_LOG_FILE" | tr '\n' ' ')"
grep -oE "GET /track/page[?]state=[A-Za-z]+&nocache=[0-9]+$" "$REQUESTS" | sed -E 's/.*state=([A-Za-z]+)&.*/\1/' >"$E2E_TMP/tracked.txt"
printf 'Parsing\nDownloading\nInstalling\nsuccess\n' | cmp -s - "$E2E_TMP/tracked.txt" ||
  e2e_fail "the tracker requested: $(tr '\n' ' ' <"$E2E_TMP/tracked.txt")"
e2e_pass "stages Parsing, Downloading, Installing, success posted and requested by the tracker"

# ---- a failing installation: the error view stays, Retry runs again, Quit ends it ----
FEED_URL="$ORIGIN/broken/latest-mac.yml" TRACE_URL="$TRACKER" e2e_start_program --debug
e2e_wait_for "$E2E_STDOUT" "failed to install app: " 60 || e2e_fail "the broken release did not fail"
e2e_wait_for "$E2E_STDOUT" "postStateToTracker $TRACKER?state=error&" 10 || e2e_fail "the page did not show the error"
sleep 0.5
kill -0 "$E2E_PID" 2>/dev/null || e2e_fail "the installer ended after the failure"
screenshot "$E2E_TMP/error.png" || e2e_fail "no window after the failure"
difference=$(compare -metric AE "$E2E_TMP/success.png" "$E2E_TMP/error.png" null: 2>&1 || true)
(( ${difference%% *} > 1000 )) || e2e_fail "the error view looks like the success view ($difference pixels differ)"
e2e_pass "error view shown ($difference pixels differ from success), the process keeps running"

if [ "$HAVE_REPORTS" = 1 ]; then
  grep -qF "report error to http://127.0.0.1:$REPORT_PORT/bugreport/upload" "$E2E_STDOUT" || e2e_fail "no report line"
  [ -n "$(ls "$E2E_TMP/reporting/reports" 2>/dev/null)" ] || e2e_fail "the report server received no report"
  e2e_pass "the problem report was uploaded"
fi

# Retry: the button under the error view starts the installation again.
window=$(e2e_visible_windows "$E2E_PID" | head -n 1)
xdotool mousemove --window "$window" 294 319 click 1
for waited in $(seq 600); do
  [ "$(grep -c "failed to install app: " "$E2E_STDOUT")" -ge 2 ] && break
  sleep 0.05
done
[ "$(grep -c "failed to install app: " "$E2E_STDOUT")" -eq 2 ] || e2e_fail "Retry did not run the installation again"
[ "$(grep -c "\] frontend init" "$E2E_STDOUT")" -eq 2 ] || e2e_fail "Retry did not run the start sequence again"
e2e_pass "Retry installed again and failed again"

python3 "$E2E_DIR/x11_close_request.py" "$window"
e2e_wait_for "$E2E_LOG_FILE" "close request of window main offered to its page" 10 || e2e_fail "the close request did not reach the page"
sleep 0.5
# The dialog's Quit button: 436 x 156 dialog centred in 588 x 388, buttons right-aligned.
xdotool mousemove --window "$window" 352 238 click 1
for waited in $(seq 500); do
  kill -0 "$E2E_PID" 2>/dev/null || break
  sleep 0.01
done
! kill -0 "$E2E_PID" 2>/dev/null || e2e_fail "Quit did not end the installer"
wait "$E2E_WRAPPER" || true
[ "$(cat "$E2E_TMP/exit-code")" = 0 ] || e2e_fail "exit code $(cat "$E2E_TMP/exit-code") after Quit"
[ -n "${E2E_KEEP:-}" ] && cp "$E2E_TMP"/*.png "$E2E_KEEP"/
e2e_pass "close request and Quit ended the installer with code 0"

#!/usr/bin/env bash
# The real installer under Xvfb: it renders its page in one visible window beside the
# hidden tracer, the page's log line reaches the log file, a tracking address holding a
# single quote is loaded by the tracer exactly, a page in the tracer cannot call the
# backend, and a confirmed close request (Quit) removes the window at once and ends the
# process with code 0 about 1.5 s later.
source "$(dirname "$0")/lib.sh"
e2e_setup "$1"

# The tracking peer: a page that tells, by the address it requests next, whether it can
# see the backend's message handler, and tries to call a command if it can.
site="$E2E_TMP/site"
mkdir -p "$site/it's"
cat >"$site/it's/track.html" <<'HTML'
<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>tracking</title></head><body>
<script>
var handlers = window.webkit && window.webkit.messageHandlers;
var bridge = handlers && handlers.loftwise;
if (bridge) { try { bridge.postMessage({cmd: "log", args: {message: "TRACER-PAGE-CALLED"}}); } catch (e) {} }
fetch("/probe?webkit=" + (window.webkit ? "present" : "absent") + "&bridge=" + (bridge ? "present" : "absent"));
</script>
</body></html>
HTML
e2e_loopback_server "$site"
trace_url="http://127.0.0.1:$E2E_PORT/it's/track.html"

# The page starts an installation at once; a feed that never answers keeps it at "Parsing"
# for the whole test, whatever listens on the configuration origin.
e2e_silent_server
FEED_URL="http://127.0.0.1:$E2E_SILENT_PORT/latest-mac.yml" TRACE_URL="$trace_url" e2e_start_program --debug

# The page's log call reaches the log file, in the installer's line format.
e2e_wait_for "$E2E_LOG_FILE" "frontend init" 30 || e2e_fail "the page's log line never reached the log file"
grep -qE '^\[[0-9]{4}-[0-9]{2}-[0-9]{2}\]\[[0-9]{2}:[0-9]{2}:[0-9]{2}\]\[loftwise\]\[INFO\] frontend init$' "$E2E_LOG_FILE" ||
  e2e_fail "the page's log line has the wrong form"
e2e_pass "the page's log call reached the log file"

# The tracer loads exactly the address the page posted (its tracking form).
e2e_wait_for "$E2E_REQUESTS" "/it's/track.html?state=" 20 || e2e_fail "the tracer never requested the tracking address"
requested=$(grep -F "/it's/track.html?state=" "$E2E_REQUESTS" | head -n 1)
[[ "$requested" =~ ^/it\'s/track\.html\?state=Parsing\&nocache=[0-9]{13}$ ]] || e2e_fail "the tracer requested $requested"
grep -qF "postStateToTracker http://127.0.0.1:$E2E_PORT$requested" "$E2E_LOG_FILE" ||
  e2e_fail "the tracer's address differs from the posted one"
e2e_pass "the tracer requested exactly $requested"

# A page in the tracer sees no message handler and cannot call a command.
e2e_wait_for "$E2E_REQUESTS" "/probe?" 20 || e2e_fail "the tracking page never reported"
probe=$(grep -F "/probe?" "$E2E_REQUESTS" | head -n 1)
[ "$probe" = "/probe?webkit=absent&bridge=absent" ] || e2e_fail "the tracer's page reported $probe"
sleep 0.3
! grep -qF "TRACER-PAGE-CALLED" "$E2E_LOG_FILE" || e2e_fail "a page in the tracer called a command"
e2e_pass "a page in the tracer has no way to the backend ($probe)"

# The page has rendered: a screenshot with many colours (text, gradient), not a blank one.
sleep 0.5
import -window root "$E2E_TMP/screen.png"
colours=$(e2e_colours "$E2E_TMP/screen.png")
[ "$colours" -gt 100 ] || e2e_fail "the screen looks blank ($colours colours)"
e2e_pass "the page rendered ($colours colours)"

# Exactly two windows: main (the one mapped window, at the page's size) and the hidden
# tracer (which has no X window: it is never shown). Each page runs in a web process of its
# own: the tracer's started with the first tracking address, which the page posted above.
mapfile -t visible < <(e2e_visible_windows "$E2E_PID")
[ "${#visible[@]}" -eq 1 ] || e2e_fail "${#visible[@]} mapped windows"
main_window=${visible[0]}
[ "$(xdotool getwindowname "$main_window")" = "$E2E_TITLE" ] || e2e_fail "the mapped window is not the main window"
geometry=$(xwininfo -id "$main_window" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w "x" h}')
[ "$geometry" = "588x388" ] || e2e_fail "the main window is $geometry, not the page's 588x388"
mapfile -t web < <(e2e_web_processes "$E2E_PID")
[ "${#web[@]}" -eq 2 ] || e2e_fail "${#web[@]} web processes, not 2 (the page's and the tracer's)"
[ "$(grep -c '\] window .* created' "$E2E_LOG_FILE")" -eq 2 ] || e2e_fail "not exactly two windows were created"
grep -qF "window main created" "$E2E_LOG_FILE" || e2e_fail "no main window"
grep -qF "window TRACER_WINDOW created, hidden" "$E2E_LOG_FILE" || e2e_fail "no hidden tracer window"
e2e_pass "two windows, only main mapped ($geometry)"

# The user's close request is offered to the page, which asks; Quit calls quit_app.
python3 "$E2E_DIR/x11_close_request.py" "$main_window"
e2e_wait_for "$E2E_LOG_FILE" "close request of window main offered to its page" 10 || e2e_fail "the close request did not reach the page"
sleep 0.5
[ "$(e2e_visible_windows "$E2E_PID" | wc -l)" -eq 1 ] || e2e_fail "the close request closed the window"
[ -n "${E2E_KEEP:-}" ] && import -window root "$E2E_KEEP/dialog.png"
# The dialog's Exit button: 436 x 156 dialog centred in 588 x 388, buttons right-aligned.
xdotool mousemove --window "$main_window" 352 238 click 1
clicked=$(e2e_now_ms)
gone=""
for waited in $(seq 200); do
  if [ "$(e2e_visible_windows "$E2E_PID" | wc -l)" -eq 0 ]; then gone=$(e2e_now_ms); break; fi
  sleep 0.01
done
[ -n "$gone" ] || e2e_fail "the window did not go after Quit"
grep -qF "quit app" "$E2E_LOG_FILE" || e2e_fail "quit_app was not called"
(( gone - clicked < 700 )) || e2e_fail "the window went only $((gone - clicked)) ms after Quit"
ended=""
for waited in $(seq 500); do
  if ! kill -0 "$E2E_PID" 2>/dev/null; then ended=$(e2e_now_ms); break; fi
  sleep 0.01
done
[ -n "$ended" ] || e2e_fail "the process did not end"
wait "$E2E_WRAPPER" || true
[ "$(cat "$E2E_TMP/exit-code")" = "0" ] || e2e_fail "exit code $(cat "$E2E_TMP/exit-code")"
(( ended - gone >= 1300 && ended - gone <= 2500 )) || e2e_fail "the process ended $((ended - gone)) ms after the window went"
e2e_pass "Quit: window gone after $((gone - clicked)) ms, exit code 0 after another $((ended - gone)) ms"

# The web processes end with the program.
for waited in $(seq 100); do
  alive=0
  for pid in "${web[@]}"; do kill -0 "$pid" 2>/dev/null && alive=1; done
  [ "$alive" -eq 0 ] && break
  sleep 0.05
done
[ "$alive" -eq 0 ] || e2e_fail "web processes outlived the program"
e2e_pass "the web processes ended too"

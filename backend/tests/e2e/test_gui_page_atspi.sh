#!/usr/bin/env bash
# The real installer's accessibility tree, read through AT-SPI as a screen reader reads it
# (atspi_page.py, pyatspi), on a private D-Bus session under Xvfb. During a demo installation
# from a throttled loopback release: a progress bar whose value rises, and a polite live
# region carrying each stage's text. With a release that cannot be installed: the error in
# an assertive live region and Retry holding the focus; a close request opens a dialog named
# by its question, with the focus on Continue; Escape closes it and returns the focus to Retry,
# and Enter on Retry starts again.
#
#   test_gui_page_atspi.sh BUILD_DIR
if [ -z "${LOFTWISE_IN_PRIVATE_BUS:-}" ]; then
  # dbus-run-session ends the bus, and the accessibility bus it started, with the test.
  command -v dbus-run-session >/dev/null || { echo "FAIL: no dbus-run-session (package dbus)" >&2; exit 1; }
  LOFTWISE_IN_PRIVATE_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# The other window tests keep GTK's accessibility bridge off; here it is what is tested.
unset NO_AT_BRIDGE
ATSPI=(/usr/bin/python3 "$E2E_DIR/atspi_page.py")
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || e2e_fail "no pyatspi for /usr/bin/python3 (package python3-pyatspi)"

SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
RELEASE="$E2E_TMP/release"
mkdir -p "$RELEASE/www"
python3 "$E2E_DIR/release_server.py" "$RELEASE/www" "$E2E_TMP/uploads-unused" "$E2E_TMP/port" 2>"$E2E_TMP/requests.log" &
e2e_track $!
ORIGIN="http://127.0.0.1:$(e2e_port_from "$E2E_TMP/port")"
[ "$ORIGIN" != "http://127.0.0.1:" ] || e2e_fail "the release server did not start"
# Throttled (about 1 MB/s a connection), so that the download lasts several seconds.
bash "$SOURCE/demo/make_release" "$RELEASE" "$E2E_BUILD/bin/7z" "$ORIGIN/throttled" >/dev/null || e2e_fail "make_release failed"
mkdir -p "$RELEASE/www/broken"
sed 's/-mac\.zip/-missing.zip/' "$RELEASE/www/releases/streamrec/latest-mac.yml" >"$RELEASE/www/broken/latest-mac.yml"

# The program runs beside an archiver that takes its time, so that each installing stage
# stays on screen long enough for the tree to be read (the real one unpacks the demo in
# milliseconds).
mkdir -p "$E2E_TMP/bin"
cp "$E2E_BUILD/bin/loftwise" "$E2E_TMP/bin/loftwise"
printf '#!/bin/sh\nsleep 1\nexec "%s" "$@"\n' "$E2E_BUILD/bin/7z" >"$E2E_TMP/bin/7z"
chmod +x "$E2E_TMP/bin/7z"
E2E_PROGRAM="$E2E_TMP/bin/loftwise"

# ---- a demo installation: the bar's value rises, the stages are announced ----
FEED_URL="$ORIGIN/releases/streamrec/latest-mac.yml" e2e_start_program
"${ATSPI[@]}" watch "$E2E_PID" 120 >"$E2E_TMP/watch.log" 2>"$E2E_TMP/watch.err"
wait "$E2E_WRAPPER" || true
[ "$(cat "$E2E_TMP/exit-code" 2>/dev/null)" = 0 ] || e2e_fail "the installation did not succeed: $(tail -n 3 "$E2E_TMP/watch.err")"
python3 - "$E2E_TMP/watch.log" <<'PY' || e2e_fail "the accessibility tree did not follow the installation: $(tr '\n' ';' <"$E2E_TMP/watch.log" | head -c 1500)"
import sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
values = [float(line.split()[1]) for line in lines if line.startswith("progress ")]
polite = [line[len("live polite "):] for line in lines if line.startswith("live polite ")]
# The download's values up to its highest; the installing stage starts its own count.
download = values[: values.index(max(values)) + 1] if values else []
assert len(download) >= 3, f"the progress bar showed {values}"
assert download == sorted(download) and download[-1] > download[0], f"the progress bar's value did not rise: {values}"
assert "Downloading..." in polite, polite
assert any(text.startswith("Installing ") and text.endswith(", please be patient...") for text in polite), polite
assert "Sonvera Stream Recorder has been installed" in polite, polite
print(f"progress {download[0]:.1f} .. {download[-1]:.1f} in {len(download)} steps; announced: {polite}")
PY
e2e_pass "progress bar rose during the installation; the polite live region announced each stage and success"

# ---- an installation that fails: the error is announced, Retry holds the focus ----
FEED_URL="$ORIGIN/broken/latest-mac.yml" e2e_start_program
e2e_wait_for "$E2E_STDOUT" "failed to install app: " 60 || e2e_fail "the broken release did not fail"
focus=""
for waited in $(seq 40); do
  focus=$("${ATSPI[@]}" focused "$E2E_PID" 2>/dev/null || true)
  [ "$focus" = "push button|Retry" ] && break
  sleep 0.25
done
[ "$focus" = "push button|Retry" ] || e2e_fail "the focus on the error view is on '$focus', not Retry"
"${ATSPI[@]}" live "$E2E_PID" >"$E2E_TMP/live.log"
grep -qE "^live assertive .+" "$E2E_TMP/live.log" || e2e_fail "no error in an assertive live region: $(cat "$E2E_TMP/live.log")"
e2e_pass "error view: $(grep '^live assertive' "$E2E_TMP/live.log" | head -n 1); the focus on Retry"

# ---- a close request: a dialog named by its question, the focus on Continue ----
window=$(e2e_visible_windows "$E2E_PID" | head -n 1)
python3 "$E2E_DIR/x11_close_request.py" "$window"
dialog=""
for waited in $(seq 40); do
  dialog=$("${ATSPI[@]}" dialog "$E2E_PID" 2>/dev/null || true)
  grep -qx "focused push button|Continue" <<<"$dialog" && break
  sleep 0.25
done
grep -qx "dialog Are you sure you want to exit the installation?" <<<"$dialog" || e2e_fail "no dialog named by its question: $dialog"
grep -qx "focused push button|Continue" <<<"$dialog" || e2e_fail "the focus in the dialog is not on Continue: $dialog"
e2e_pass "close request: a dialog named by its question, the focus on Continue"

# ---- the keyboard: Escape closes the dialog, the focus goes back to Retry, Enter retries ----
xdotool windowfocus --sync "$window" 2>/dev/null || xdotool windowfocus "$window"
xdotool key --window "$window" Escape
focus=""
for waited in $(seq 40); do
  focus=$("${ATSPI[@]}" focused "$E2E_PID" 2>/dev/null || true)
  [ "$focus" = "push button|Retry" ] && ! "${ATSPI[@]}" dialog "$E2E_PID" | grep -q '^dialog ' && break
  sleep 0.25
done
[ "$focus" = "push button|Retry" ] || e2e_fail "after Escape the focus is on '$focus', not back on Retry"
xdotool key --window "$window" Return
for waited in $(seq 200); do
  [ "$(grep -c "\] frontend init" "$E2E_STDOUT")" -ge 2 ] && break
  sleep 0.05
done
[ "$(grep -c "\] frontend init" "$E2E_STDOUT")" -ge 2 ] || e2e_fail "Enter on Retry did not start again"
e2e_pass "keyboard: Escape closed the dialog and gave the focus back to Retry; Enter on Retry started again"

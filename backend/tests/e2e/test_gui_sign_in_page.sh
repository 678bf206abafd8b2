#!/usr/bin/env bash
# The real window on a network that answers the feed with its sign-in page (a hotel's, an
# airport's): the page's error, read through AT-SPI as a screen reader reads it (the
# assertive live region), tells the user to sign in and retry, in English and in German.
#
#   test_gui_sign_in_page.sh BUILD_DIR
if [ -z "${LOFTWISE_IN_PRIVATE_BUS:-}" ]; then
  command -v dbus-run-session >/dev/null || { echo "FAIL: no dbus-run-session (package dbus)" >&2; exit 1; }
  LOFTWISE_IN_PRIVATE_BUS=1 exec dbus-run-session -- bash "$0" "$@"
fi
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
unset NO_AT_BRIDGE
ATSPI=(/usr/bin/python3 "$E2E_DIR/atspi_page.py")
/usr/bin/python3 -c 'import pyatspi' 2>/dev/null || e2e_fail "no pyatspi for /usr/bin/python3 (package python3-pyatspi)"

# The network's page, at the feed's location and at the alternate on the configuration
# server, which the installer tries next and which gets the same page on such a network.
PORTAL="$E2E_TMP/portal"
mkdir -p "$PORTAL/releases" "$PORTAL/config/mac/music/streamrec/sonvera"
printf '<!DOCTYPE html>\n<html><body><form>Accept the terms <button>Connect</button></form></body></html>\n' \
  | tee "$PORTAL/releases/latest-mac.yml" >"$PORTAL/config/mac/music/streamrec/sonvera/latest-mac.yml"
python3 "$E2E_DIR/release_server.py" "$PORTAL" "$E2E_TMP/uploads" "$E2E_TMP/port" 2>"$E2E_TMP/requests.log" &
e2e_track $!
ORIGIN="http://127.0.0.1:$(e2e_port_from "$E2E_TMP/port")"
[ "$ORIGIN" != "http://127.0.0.1:" ] || e2e_fail "the release server did not start"
CONFIG_SERVER=$(sed -n 's/^LOFTWISE_CONFIG_SERVER:[A-Z]*=//p' "$E2E_BUILD/CMakeCache.txt")
CONFIG_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$CONFIG_SERVER")
if [ -z "$CONFIG_PORT" ] || (exec 3<>"/dev/tcp/127.0.0.1/$CONFIG_PORT") 2>/dev/null; then
  echo "note: configuration server $CONFIG_SERVER is in use or not on loopback; its answer cannot be the test's"
  exit 0
fi
python3 "$E2E_DIR/release_server.py" "$PORTAL" "$E2E_TMP/uploads" "$E2E_TMP/config-port" "$CONFIG_PORT" 2>>"$E2E_TMP/requests.log" &
e2e_track $!
[ -n "$(e2e_port_from "$E2E_TMP/config-port")" ] || e2e_fail "the configuration server stand-in did not start"

while IFS='|' read -r locale expected; do
  LANG="$locale" LANGUAGE='' LC_ALL='' LC_MESSAGES='' FEED_URL="$ORIGIN/releases/latest-mac.yml" e2e_start_program
  e2e_wait_for "$E2E_STDOUT" "failed to install app: " 60 || e2e_fail "$locale: the installation did not fail"
  grep -qF "failed to install app: This network needs you to sign in. Open a web page to sign in, then Retry" "$E2E_STDOUT" ||
    e2e_fail "$locale: the run did not end with the sign-in message"
  live=""
  for waited in $(seq 60); do
    live=$("${ATSPI[@]}" live "$E2E_PID" 2>/dev/null | grep '^live assertive ' || true)
    [ "$live" = "live assertive $expected" ] && break
    sleep 0.25
  done
  [ "$live" = "live assertive $expected" ] || e2e_fail "$locale: the page says '$live', not '$expected'"
  kill "$E2E_PID" 2>/dev/null || true
  wait "$E2E_WRAPPER" 2>/dev/null || true
  e2e_pass "$locale: $expected"
done <<'CASES'
en_US.UTF-8|This network needs you to sign in. Open a web page to sign in, then Retry
de_DE.UTF-8|Dieses Netzwerk verlangt eine Anmeldung. Öffnen Sie eine Webseite, um sich anzumelden, und wählen Sie dann „Erneut versuchen“
CASES

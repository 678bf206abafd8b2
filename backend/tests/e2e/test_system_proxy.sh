#!/usr/bin/env bash
# loftwise-cli as a whole program behind proxies that the desktop's settings name, through
# GIO's resolver: the GNOME settings given as a keyfile (GSETTINGS_BACKEND=keyfile), a PAC
# file served on loopback and run by glib-pacrunner on a private D-Bus session, tinyproxy
# (with and without an account) as the proxies. Then a proxy that asks for a sign-in, and a
# network that answers the feed with its sign-in page.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
CLI="$BUILD/bin/loftwise-cli"
[ -x "$CLI" ] || e2e_fail "no program at $CLI"
E2E_TMP=$(mktemp -d /tmp/loftwise-proxy-e2e.XXXXXX)
trap e2e_cleanup EXIT
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CACHE_HOME TRACE_URL FEED_URL
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
export XDG_RUNTIME_DIR="$E2E_TMP/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
NAME="Sonvera Stream Recorder"
LOG_FILE="$HOME/.local/state/com.sonvera.streamrec.converter.installer/$NAME Installer.log"
BUNDLE="$HOME/Applications/$NAME.app"

for program in tinyproxy dbus-daemon /usr/libexec/glib-pacrunner; do
  command -v "$program" >/dev/null || e2e_fail "$program is missing (scripts/bootstrap installs it)"
done

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }

# ---- a release whose extra component lies on another host name of the same server ----
SERVED="$E2E_TMP/served"
mkdir -p "$SERVED/release" "$E2E_TMP/staging/$NAME.app/Contents/MacOS" "$E2E_TMP/staging/extra"
head -c 300000 /dev/urandom >"$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder"
echo "<plist/>" >"$E2E_TMP/staging/$NAME.app/Contents/Info.plist"
echo "codec" >"$E2E_TMP/staging/extra/codec.txt"
"$BUILD/bin/7z" a -tzip "$SERVED/release/app.zip" "$E2E_TMP/staging/$NAME.app" >/dev/null
"$BUILD/bin/7z" a -tzip "$SERVED/release/extra.zip" "$E2E_TMP/staging/extra/codec.txt" >/dev/null

python3 "$E2E_DIR/release_server.py" "$SERVED" "$E2E_TMP/uploads" "$E2E_TMP/port" 2>>"$E2E_TMP/server.log" &
e2e_track $!
PORT=$(e2e_port_from "$E2E_TMP/port")
[ -n "$PORT" ] || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$PORT"
python3 - "$SERVED/release" "http://localhost:$PORT/release/extra.zip" <<'PY'
import base64, hashlib, os, sys
folder, extra_url = sys.argv[1:3]
app = open(os.path.join(folder, "app.zip"), "rb").read()
extra = open(os.path.join(folder, "extra.zip"), "rb").read()
with open(os.path.join(folder, "latest-mac.yml"), "w") as feed:
    feed.write("version: 2.10\nfiles:\n  - url: app.zip\n    sha512: %s\n    size: %d\n"
               % (base64.b64encode(hashlib.sha512(app).digest()).decode(), len(app)))
    feed.write("componments:\n  - role: codec\n    version: 1.0\n    url: %s\n    md5: %s\n    size: %d\n"
               % (extra_url, hashlib.md5(extra).hexdigest(), len(extra)))
PY

# tinyproxy on a port of its own; its log names every request it carries.
start_tinyproxy() {  # start_tinyproxy NAME [USER PASSWORD]
  local folder="$E2E_TMP/$1" port
  port=$(free_port)
  mkdir -p "$folder"
  printf 'Port %s\nListen 127.0.0.1\nTimeout 30\nLogFile "%s/tinyproxy.log"\nLogLevel Connect\nMaxClients 20\nAllow 127.0.0.1\nDisableViaHeader Yes\n' \
    "$port" "$folder" >"$folder/tinyproxy.conf"
  [ $# -ge 3 ] && echo "BasicAuth $2 $3" >>"$folder/tinyproxy.conf"
  tinyproxy -d -c "$folder/tinyproxy.conf" >"$folder/out.log" 2>&1 &
  e2e_track $!
  local waited
  for waited in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && { echo "$port"; return 0; }
    sleep 0.05
  done
  e2e_fail "tinyproxy $1 did not start"
}
PROXY_PORT=$(start_tinyproxy proxy)
AUTH_PORT=$(start_tinyproxy auth installer s3cret)
DEAD_PORT=$(free_port)
carried() { grep -c "Request (file descriptor" "$E2E_TMP/$1/tinyproxy.log" 2>/dev/null || true; }
carried_for() { grep -F "Request (file descriptor" -A1 "$E2E_TMP/$1/tinyproxy.log" 2>/dev/null | grep -cF "$2" || true; }

# The desktop's settings: GNOME's resolver reads them from a keyfile, with no dconf.
export XDG_CONFIG_HOME="$E2E_TMP/config" GSETTINGS_BACKEND=keyfile XDG_CURRENT_DESKTOP=GNOME
mkdir -p "$XDG_CONFIG_HOME/glib-2.0/settings"
settings() {  # settings LINES...: the [system/proxy...] groups, one line each
  printf '%s\n' "$@" >"$XDG_CONFIG_HOME/glib-2.0/settings/keyfile"
}
# PAC files run in glib-pacrunner, which GIO starts on the session bus: a private one.
dbus-daemon --session --fork --print-address=1 --print-pid=3 >"$E2E_TMP/dbus-address" 3>"$E2E_TMP/dbus-pid"
e2e_track "$(cat "$E2E_TMP/dbus-pid")"
DBUS_SESSION_BUS_ADDRESS=$(head -n 1 "$E2E_TMP/dbus-address")
export DBUS_SESSION_BUS_ADDRESS

install_ok() {  # install_ok CASE [ENV=VALUE...]: installs the release, exit code 0
  local case_name=$1
  shift
  rm -rf "$BUNDLE" "$LOG_FILE"
  set +e
  env "$@" FEED_URL="$ORIGIN/release/latest-mac.yml" "$CLI" >"$E2E_TMP/run.out" 2>"$E2E_TMP/run.err"
  local code=$?
  set -e
  [ $code -eq 0 ] || { cat "$E2E_TMP/run.err" >&2; e2e_fail "$case_name: ended with $code"; }
  cmp -s "$BUNDLE/Contents/MacOS/recorder" "$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder" ||
    e2e_fail "$case_name: the installed application differs from the release"
}

# ---- manual proxy from the settings ----
settings "[system/proxy]" "mode='manual'" "ignore-hosts=@as []" "[system/proxy/http]" "host='127.0.0.1'" "port=$PROXY_PORT"
before=$(carried proxy)
install_ok "manual proxy"
[ "$(carried_for proxy "GET $ORIGIN/release/latest-mac.yml")" -ge 1 ] || e2e_fail "manual proxy: the feed did not pass through tinyproxy"
[ "$(carried_for proxy "GET http://localhost:$PORT/release/extra.zip")" -ge 1 ] || e2e_fail "manual proxy: the component did not pass through tinyproxy"
grep -qF "use system proxy for $ORIGIN: http://127.0.0.1:$PROXY_PORT" "$LOG_FILE" || e2e_fail "manual proxy: no log line of the choice"
[ "$(grep -cF "use system proxy for $ORIGIN:" "$LOG_FILE")" -eq 1 ] || e2e_fail "manual proxy: the origin was asked more than once"
# The report endpoint's exchange (asked at every start) takes the same settings.
REPORT_SERVER=$(sed -n 's/^LOFTWISE_REPORT_SERVER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
if [[ "$REPORT_SERVER" == http://* ]]; then
  [ "$(carried_for proxy "GET $REPORT_SERVER/bugreport/BugReport.php")" -ge 1 ] || e2e_fail "manual proxy: the report endpoint was not asked through it"
fi
e2e_pass "manual proxy from the settings: feed and downloads through tinyproxy, one log line per origin"

# ---- the exception list goes direct ----
settings "[system/proxy]" "mode='manual'" "ignore-hosts=['localhost', '127.0.0.0/8']" "[system/proxy/http]" "host='127.0.0.1'" "port=$DEAD_PORT"
install_ok "exception list"
if grep -qF "use system proxy for" "$LOG_FILE"; then e2e_fail "exception list: a proxy was chosen"; fi
e2e_pass "the settings' exception list goes direct"

# ---- the environment beats the settings; so does the no-proxy list ----
settings "[system/proxy]" "mode='manual'" "ignore-hosts=@as []" "[system/proxy/http]" "host='127.0.0.1'" "port=$DEAD_PORT"
before=$(carried proxy)
install_ok "environment variable" HTTP_PROXY="127.0.0.1:$PROXY_PORT"
[ "$(carried proxy)" -gt "$before" ] || e2e_fail "environment variable: nothing passed through its proxy"
grep -qF "use http proxy: 127.0.0.1:$PROXY_PORT" "$LOG_FILE" || e2e_fail "environment variable: no log line"
if grep -qF "use system proxy for $ORIGIN" "$LOG_FILE"; then e2e_fail "environment variable: the settings were asked"; fi
install_ok "no-proxy list" no_proxy="127.0.0.1,localhost"
if grep -qF "use system proxy for $ORIGIN" "$LOG_FILE"; then e2e_fail "no-proxy list: the settings were asked"; fi
e2e_pass "an environment variable and the no-proxy list beat the settings"

# ---- a PAC file: one host through a list whose first proxy is dead, the other direct ----
cat >"$SERVED/proxy.pac" <<PAC
function FindProxyForURL(url, host) {
  if (host == "127.0.0.1") return "PROXY 127.0.0.1:$DEAD_PORT; PROXY 127.0.0.1:$PROXY_PORT; DIRECT";
  return "DIRECT";
}
PAC
settings "[system/proxy]" "mode='auto'" "autoconfig-url='$ORIGIN/proxy.pac'" "ignore-hosts=@as []"
feed_before=$(carried_for proxy "GET $ORIGIN/release/latest-mac.yml")
localhost_before=$(carried_for proxy "GET http://localhost:$PORT/")
install_ok "PAC file"
[ "$(carried_for proxy "GET $ORIGIN/release/latest-mac.yml")" -gt "$feed_before" ] || e2e_fail "PAC file: the feed did not pass through the second proxy"
[ "$(carried_for proxy "GET http://localhost:$PORT/")" -eq "$localhost_before" ] || e2e_fail "PAC file: the component's host did not go direct"
grep -qF "use system proxy for $ORIGIN: http://127.0.0.1:$DEAD_PORT, http://127.0.0.1:$PROXY_PORT, direct://" "$LOG_FILE" ||
  { grep -F "system proxy" "$LOG_FILE" >&2; e2e_fail "PAC file: the list is not the PAC file's"; }
grep -qF "proxy http://127.0.0.1:$DEAD_PORT for $ORIGIN failed (" "$LOG_FILE" || e2e_fail "PAC file: no line for the dead proxy"
e2e_pass "PAC file obeyed: a dead first proxy falls to the second, another host goes direct"

# ---- a proxy that asks for a sign-in ----
settings "[system/proxy]" "mode='none'"
rm -rf "$BUNDLE"
set +e
HTTP_PROXY="127.0.0.1:$AUTH_PORT" FEED_URL="$ORIGIN/release/latest-mac.yml" "$CLI" >"$E2E_TMP/auth.out" 2>"$E2E_TMP/auth.err"
code=$?
set -e
[ $code -eq 1 ] || e2e_fail "407 without an account: ended with $code"
[ "$(head -n 1 "$E2E_TMP/auth.err")" = "The network's proxy asks for a sign-in" ] || { cat "$E2E_TMP/auth.err" >&2; e2e_fail "407: not the sign-in message"; }
grep -qF "cause: get $ORIGIN/release/latest-mac.yml error proxy http://127.0.0.1:$AUTH_PORT asks for a sign-in" "$E2E_TMP/auth.err" ||
  { cat "$E2E_TMP/auth.err" >&2; e2e_fail "407: the cause does not name the proxy"; }
install_ok "account in the proxy variable" HTTP_PROXY="http://installer:s3cret@127.0.0.1:$AUTH_PORT"
if grep -q "s3cret" "$LOG_FILE"; then e2e_fail "the proxy's password is in the log file"; fi
settings "[system/proxy]" "mode='manual'" "ignore-hosts=@as []" "[system/proxy/http]" "host='127.0.0.1'" "port=$AUTH_PORT" \
  "use-authentication=true" "authentication-user='installer'" "authentication-password='s3cret'"
install_ok "account in the settings"
grep -qF "use system proxy for $ORIGIN: http://***@127.0.0.1:$AUTH_PORT" "$LOG_FILE" || e2e_fail "account in the settings: not used or not masked"
if grep -q "s3cret" "$LOG_FILE"; then e2e_fail "the settings' proxy password is in the log file"; fi
e2e_pass "407: its own message naming the proxy; an account in the variable or the settings answers it"

# ---- a network that answers with its sign-in page ----
settings "[system/proxy]" "mode='none'"
mkdir -p "$SERVED/portal"
printf '\n<!DOCTYPE html>\n<html><body><form>Room number <input name=room></form></body></html>\n' >"$SERVED/portal/latest-mac.yml"
CONFIG_SERVER=$(sed -n 's/^LOFTWISE_CONFIG_SERVER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
CONFIG_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$CONFIG_SERVER")
# The alternate feed on the configuration server gets the same page, as it would on such a network.
mkdir -p "$E2E_TMP/portal-everywhere/config/mac/music/streamrec/sonvera"
cp "$SERVED/portal/latest-mac.yml" "$E2E_TMP/portal-everywhere/config/mac/music/streamrec/sonvera/latest-mac.yml"
if [ -n "$CONFIG_PORT" ] && ! (exec 3<>"/dev/tcp/127.0.0.1/$CONFIG_PORT") 2>/dev/null; then
  python3 "$E2E_DIR/release_server.py" "$E2E_TMP/portal-everywhere" "$E2E_TMP/uploads" "$E2E_TMP/config-port" "$CONFIG_PORT" 2>>"$E2E_TMP/server.log" &
  e2e_track $!
  [ -n "$(e2e_port_from "$E2E_TMP/config-port")" ] || e2e_fail "the configuration server stand-in did not start"
  set +e
  FEED_URL="$ORIGIN/portal/latest-mac.yml" "$CLI" >"$E2E_TMP/portal.out" 2>"$E2E_TMP/portal.err"
  code=$?
  set -e
  [ $code -eq 1 ] || e2e_fail "sign-in page: ended with $code"
  [ "$(head -n 1 "$E2E_TMP/portal.err")" = "This network needs you to sign in. Open a web page to sign in, then Retry" ] ||
    { cat "$E2E_TMP/portal.err" >&2; e2e_fail "sign-in page: not the sign-in message"; }
  grep -qF "try to use http://127.0.0.1:$CONFIG_PORT/config/mac/" "$LOG_FILE" || e2e_fail "sign-in page: the alternate feed was not tried"
  e2e_pass "sign-in page: the alternate is tried, then the CLI says to sign in"
else
  echo "note: configuration server $CONFIG_SERVER is in use or not on loopback; the sign-in page run is not checked here"
fi

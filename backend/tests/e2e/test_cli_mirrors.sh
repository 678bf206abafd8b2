#!/usr/bin/env bash
# loftwise-cli installing a release whose feed lists mirrors, the feed's own addresses
# failing: a port that refuses connections, a server without the files (404), and a server
# that accepts connections and never answers. Each installation completes from the mirror,
# and the log names the switch.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
CLI="$BUILD/bin/loftwise-cli"
[ -x "$CLI" ] || e2e_fail "no program at $CLI"
E2E_TMP=$(mktemp -d /tmp/loftwise-cli-mirrors.XXXXXX)
trap e2e_cleanup EXIT
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME TRACE_URL FEED_URL HTTP_PROXY http_proxy HTTPS_PROXY https_proxy
export XDG_RUNTIME_DIR="$E2E_TMP/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
NAME="Sonvera Stream Recorder"
LOG_FILE="$HOME/.local/state/com.sonvera.streamrec.converter.installer/$NAME Installer.log"
BUNDLE="$HOME/Applications/$NAME.app"

# ---- the release on the mirror: the application zipped by the real 7z, one component ----
SERVED="$E2E_TMP/served"
mkdir -p "$SERVED/mirror" "$SERVED/empty" "$E2E_TMP/staging/$NAME.app/Contents/MacOS" "$E2E_TMP/staging/extra"
head -c 3000000 /dev/urandom >"$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder"
echo "<plist/>" >"$E2E_TMP/staging/$NAME.app/Contents/Info.plist"
echo "codec" >"$E2E_TMP/staging/extra/codec.txt"
"$BUILD/bin/7z" a -tzip "$SERVED/mirror/app.zip" "$E2E_TMP/staging/$NAME.app" >/dev/null
"$BUILD/bin/7z" a -tzip "$SERVED/mirror/extra.zip" "$E2E_TMP/staging/extra/codec.txt" >/dev/null

e2e_loopback_server "$SERVED"
MIRROR="http://127.0.0.1:$E2E_PORT/mirror"
e2e_silent_server
SILENT="http://127.0.0.1:$E2E_SILENT_PORT/release"
# A port nobody listens on: bound by a process that never calls listen().
python3 -c '
import socket, sys, time
held = socket.socket()
held.bind(("127.0.0.1", 0))
open(sys.argv[1], "w").write(str(held.getsockname()[1]))
time.sleep(3600)
' "$E2E_TMP/refusing-port" &
e2e_track $!
REFUSING="http://127.0.0.1:$(e2e_port_from "$E2E_TMP/refusing-port")/release"
MISSING="http://127.0.0.1:$E2E_PORT/empty"

# write_feed FIRST_ORIGIN: the feed, its addresses under FIRST_ORIGIN, the mirror second.
write_feed() {
  python3 - "$SERVED/mirror" "$1" "$MIRROR" >"$SERVED/latest-mac.yml" <<'PY'
import base64, hashlib, os, sys
folder, first, mirror = sys.argv[1:4]
app = open(os.path.join(folder, "app.zip"), "rb").read()
extra = open(os.path.join(folder, "extra.zip"), "rb").read()
print("version: 2.10\nfiles:\n  - url: %s/app.zip\n    sha512: %s\n    size: %d\n    mirrors:\n      - %s/app.zip"
      % (first, base64.b64encode(hashlib.sha512(app).digest()).decode(), len(app), mirror))
print("componments:\n  - role: codec\n    version: 1.0\n    url: %s/extra.zip\n    md5: %s\n    size: %d\n"
      "    mirrors: [%s/extra.zip]" % (first, hashlib.md5(extra).hexdigest(), len(extra), mirror))
PY
}

for case in refusing missing silent; do
  case $case in
    refusing) first=$REFUSING ;;
    missing) first=$MISSING ;;
    silent) first=$SILENT ;;
  esac
  write_feed "$first"
  rm -rf "$BUNDLE" "$HOME/.local/share"
  : >"$LOG_FILE" 2>/dev/null || true
  started=$(date +%s.%N)
  set +e
  FEED_URL="http://127.0.0.1:$E2E_PORT/latest-mac.yml" "$CLI" >"$E2E_TMP/$case.out" 2>"$E2E_TMP/$case.err"
  code=$?
  set -e
  seconds=$(echo "$(date +%s.%N) - $started" | bc)
  [ $code -eq 0 ] || { cat "$E2E_TMP/$case.err" "$LOG_FILE" >&2; e2e_fail "$case: installation ended with $code"; }
  cmp -s "$BUNDLE/Contents/MacOS/recorder" "$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder" ||
    e2e_fail "$case: the installed application differs from the release"
  for role in installer codec; do
    file=app.zip
    [ $role = codec ] && file=extra.zip
    grep -qF "$role: $first/$file?t=" "$LOG_FILE" || { cat "$LOG_FILE" >&2; e2e_fail "$case: the log names no switch for $role"; }
    grep -F "$role: $first/$file?t=" "$LOG_FILE" | grep -qF "; trying $MIRROR/$file?t=" ||
      e2e_fail "$case: the switch of $role does not name the mirror"
  done
  # Nobody waits out the 90 s time-out of the silent server.
  [ "$(echo "$seconds < 30" | bc)" = 1 ] || e2e_fail "$case: the installation took $seconds s"
  e2e_pass "$case first address: installed from the mirror in ${seconds%???????} s, switch logged"
done

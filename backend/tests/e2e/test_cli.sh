#!/usr/bin/env bash
# loftwise-cli as a whole program against loopback peers: a real installation into a
# temporary HOME, --json lines, the progress bar on a pseudo-terminal, a failure with its
# problem report, and the refusal of a second installer.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
CLI="$BUILD/bin/loftwise-cli"
[ -x "$CLI" ] || e2e_fail "no program at $CLI"
E2E_TMP=$(mktemp -d /tmp/loftwise-cli-e2e.XXXXXX)
trap e2e_cleanup EXIT
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME TRACE_URL FEED_URL
export XDG_RUNTIME_DIR="$E2E_TMP/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"
NAME="Sonvera Stream Recorder"
LOG_FILE="$HOME/.local/state/com.sonvera.streamrec.converter.installer/$NAME Installer.log"
BUNDLE="$HOME/Applications/$NAME.app"

# ---- a release: the application zipped by the real 7z, one extra component, a feed ----
SERVED="$E2E_TMP/served"
mkdir -p "$SERVED/release" "$E2E_TMP/staging/$NAME.app/Contents/MacOS" "$E2E_TMP/staging/extra"
head -c 3000000 /dev/urandom >"$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder"
echo "<plist/>" >"$E2E_TMP/staging/$NAME.app/Contents/Info.plist"
echo "codec" >"$E2E_TMP/staging/extra/codec.txt"
"$BUILD/bin/7z" a -tzip "$SERVED/release/app.zip" "$E2E_TMP/staging/$NAME.app" >/dev/null
"$BUILD/bin/7z" a -tzip "$SERVED/release/extra.zip" "$E2E_TMP/staging/extra/codec.txt" >/dev/null
python3 - "$SERVED/release" <<'PY'
import base64, hashlib, os, sys
folder = sys.argv[1]
app = open(os.path.join(folder, "app.zip"), "rb").read()
extra = open(os.path.join(folder, "extra.zip"), "rb").read()
with open(os.path.join(folder, "latest-mac.yml"), "w") as feed:
    feed.write("version: 2.10\nfiles:\n  - url: app.zip\n    sha512: %s\n    size: %d\n"
               % (base64.b64encode(hashlib.sha512(app).digest()).decode(), len(app)))
    feed.write("componments:\n  - role: codec\n    version: 1.0\n    url: extra.zip\n    md5: %s\n    size: %d\n"
               % (hashlib.md5(extra).hexdigest(), len(extra)))
# A feed whose archive never matches its digest: the installation fails.
with open(os.path.join(folder, "broken-mac.yml"), "w") as feed:
    feed.write("version: 2.10\nfiles:\n  - url: app.zip\n    sha512: %s\n    size: %d\ncomponments: []\n"
               % (base64.b64encode(hashlib.sha512(b"other").digest()).decode(), len(app)))
PY

start_server() {  # start_server PORT_FILE UPLOADS [PORT]
  python3 "$E2E_DIR/release_server.py" "$SERVED" "$2" "$1" ${3:-} 2>>"$E2E_TMP/server.log" &
  e2e_track $!
  local waited
  for waited in $(seq 100); do
    [ -s "$1" ] && return 0
    sleep 0.05
  done
  return 1
}
start_server "$E2E_TMP/port" "$E2E_TMP/uploads-unused" || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$(cat "$E2E_TMP/port")"

# The report endpoint is a build setting; serve it when it is a free loopback port.
REPORT_SERVER=$(sed -n 's/^LOFTWISE_REPORT_SERVER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
REPORTS="$E2E_TMP/uploads"
REPORT_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$REPORT_SERVER")
if [ -n "$REPORT_PORT" ] && start_server "$E2E_TMP/report-port" "$REPORTS" "$REPORT_PORT"; then
  HAVE_REPORTS=1
else
  HAVE_REPORTS=0
  echo "note: report endpoint $REPORT_SERVER not served here; the upload is not checked"
fi

# ---- --help ----
"$CLI" --help >"$E2E_TMP/help.txt" || e2e_fail "--help failed"
for word in --json --open --feed-url --debug FEED_URL "Exit codes"; do
  grep -qF -- "$word" "$E2E_TMP/help.txt" || e2e_fail "--help does not explain $word"
done
set +e
"$CLI" --no-such-switch >/dev/null 2>&1
[ $? -eq 2 ] || e2e_fail "an unknown switch does not give exit code 2"
set -e
e2e_pass "--help"

# ---- a successful installation ----
set +e
FEED_URL="$ORIGIN/release/latest-mac.yml" "$CLI" >"$E2E_TMP/success.out" 2>"$E2E_TMP/success.err"
code=$?
set -e
[ $code -eq 0 ] || { cat "$E2E_TMP/success.err" >&2; e2e_fail "successful installation ended with $code"; }
cmp -s "$BUNDLE/Contents/MacOS/recorder" "$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder" ||
  e2e_fail "the installed application differs from the release"
grep -qF "install music/streamrec/sonvera, name: $NAME, com.sonvera.streamrec.converter, feed $ORIGIN/release/latest-mac.yml" "$LOG_FILE" ||
  e2e_fail "the log file lacks the install line"
# Not a terminal: one plain line per stage, each once.
printf 'Reading the release feed\nDownloading\nInstalling codec\nInstalling installer\nInstalled %s in %s\n' "$NAME" "$HOME/Applications" |
  cmp -s - "$E2E_TMP/success.out" || { cat "$E2E_TMP/success.out" >&2; e2e_fail "unexpected lines on standard output"; }
if grep -q '\]\[INFO\]' "$E2E_TMP/success.out"; then e2e_fail "log lines on standard output"; fi
e2e_pass "installation into a temporary HOME, exit code 0"

# ---- --json: every line one event, payloads as the page gets them ----
set +e
"$CLI" --json --feed-url "$ORIGIN/release/" >"$E2E_TMP/json.out" 2>"$E2E_TMP/json.err"
code=$?
set -e
[ $code -eq 0 ] || e2e_fail "--json installation ended with $code"
python3 - "$E2E_TMP/json.out" <<'PY' || e2e_fail "--json output is not one event a line"
import json, sys
lines = open(sys.argv[1]).read().splitlines()
assert lines, "no lines"
events = [json.loads(line) for line in lines]
for event in events:
    assert set(event) == {"event", "payload"}, event
    assert event["event"] in ("install_state_changed", "install_finished"), event
    if event["event"] == "install_state_changed":
        assert list(event["payload"]) == ["state", "role", "progress", "total_bytes"], event
states = [e["payload"]["state"] for e in events if e["event"] == "install_state_changed"]
assert states[0] == "Parsing" and "Downloading" in states and "Installing" in states, states
assert events[-1] == {"event": "install_finished", "payload": {"error": False, "message": None}}, events[-1]
assert sum(e["event"] == "install_finished" for e in events) == 1
# The payload text itself is the page's compact form.
assert '"payload": {"error":false,"message":null}}' in lines[-1], lines[-1]
PY
e2e_pass "--json lines parse"

# ---- a reader that goes away: the installation goes on to its end ----
rm -rf "$BUNDLE"
set +e
"$CLI" --json --feed-url "$ORIGIN/release/" 2>"$E2E_TMP/closed.err" | head -n 1 >"$E2E_TMP/closed.out"
codes=("${PIPESTATUS[@]}")
set -e
[ "${codes[0]}" -eq 0 ] || e2e_fail "with its reader gone, loftwise-cli --json ended with ${codes[0]}"
grep -q '"Parsing"' "$E2E_TMP/closed.out" || e2e_fail "head did not get the first event"
cmp -s "$BUNDLE/Contents/MacOS/recorder" "$E2E_TMP/staging/$NAME.app/Contents/MacOS/recorder" ||
  e2e_fail "the application was not installed after the reader went away"
e2e_pass "--json | head -n 1: exit code 0, application installed"

# ---- the progress bar on a pseudo-terminal ----
python3 - "$CLI" "$ORIGIN/throttled/release/latest-mac.yml" "$E2E_TMP/pty.out" >/dev/null <<'PY' || e2e_fail "no progress bar on a terminal"
import os, pty, re, sys, time
cli, feed, keep = sys.argv[1:4]
os.environ["FEED_URL"] = feed
output = bytearray()
def read(fd):
    data = os.read(fd, 4096)
    output.extend(data)
    return data
started = time.monotonic()
status = pty.spawn([cli], read)
elapsed = time.monotonic() - started
open(keep, "wb").write(output)
text = output.decode("utf-8", "replace")
assert os.waitstatus_to_exitcode(status) == 0, text
assert "\r" in text, text
assert "Downloading [" in text and "100.0%" in text, text
assert "MiB / " in text, text
assert re.search(r"iB/s  \d+:\d\d left", text), text  # average speed and time left
# Redrawn in place, at most about ten times a second.
downloading = [part for part in text.split("\r") if part.startswith("Downloading [")]
assert 3 <= len(downloading) <= 80, len(downloading)
assert "Installing codec" in text, text
PY
e2e_pass "progress bar through a pseudo-terminal"

# ---- a failing installation: exit code 1, the error on stderr, the report sent ----
set +e
FEED_URL="$ORIGIN/release/broken-mac.yml" "$CLI" >"$E2E_TMP/failure.out" 2>"$E2E_TMP/failure.err"
code=$?
set -e
[ $code -eq 1 ] || e2e_fail "failed installation ended with $code"
[ -s "$E2E_TMP/failure.err" ] || e2e_fail "no error text on standard error"
grep -qF "failed to install app: $(head -n 1 "$E2E_TMP/failure.err")" "$LOG_FILE" || e2e_fail "the error on stderr is not the logged one"
if [ "$HAVE_REPORTS" = 1 ]; then
  grep -qF "report error to http://127.0.0.1:$REPORT_PORT/upload" "$LOG_FILE" || e2e_fail "no report line in the log"
  [ -f "$REPORTS/0.body" ] || e2e_fail "the report server received nothing"
  python3 - "$REPORTS/0.type" "$REPORTS/0.body" "$LOG_FILE" <<'PY' || e2e_fail "the uploaded log is wrong"
import gzip, sys
from email.parser import BytesParser
content_type = open(sys.argv[1]).read()
body = open(sys.argv[2], "rb").read()
message = BytesParser().parsebytes(b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
parts = {part.get_param("name", header="content-disposition"): part for part in message.get_payload()}
upload = parts["upload1"].get_payload(decode=True)
log = gzip.decompress(upload)
# The log at the moment of reading: what the file held then is its beginning now.
assert open(sys.argv[3], "rb").read().startswith(log), "log differs"
assert b"failed to install app" in log
assert parts["os_type"].get_payload() == "mac"
PY
  e2e_pass "failure: exit code 1, report received"
else
  e2e_pass "failure: exit code 1"
fi

# ---- what a failure tells the user: the short text, the causes, the log file ----
# A closed port (the fall-back feed on the configuration server is tried after it), a feed
# that answers 404, a password or a token in the feed's address (as the user, a query
# value, a parameter without a name, the fragment), which the cause, the terminal and the
# log file mask, and an archive that never matches the feed's digest.
CLOSED_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()')
while IFS='|' read -r case_name feed expected_cause; do
  set +e
  FEED_URL="$feed" "$CLI" >"$E2E_TMP/cause.out" 2>"$E2E_TMP/cause.err"
  code=$?
  set -e
  [ $code -eq 1 ] || e2e_fail "$case_name: ended with $code"
  short=$(head -n 1 "$E2E_TMP/cause.err")
  grep -qF "failed to install app: $short" "$LOG_FILE" || e2e_fail "$case_name: the first line is not the logged error: $short"
  sed -n 2p "$E2E_TMP/cause.err" | grep -qF "cause: $expected_cause" ||
    { cat "$E2E_TMP/cause.err" >&2; e2e_fail "$case_name: the second line is not the cause"; }
  [ "$(tail -n 1 "$E2E_TMP/cause.err")" = "log: $LOG_FILE" ] || { cat "$E2E_TMP/cause.err" >&2; e2e_fail "$case_name: no log path"; }
  if grep -q "s3cret" "$E2E_TMP/cause.err" "$E2E_TMP/cause.out"; then e2e_fail "$case_name: a secret on the terminal"; fi
  if grep -q "s3cret" "$LOG_FILE"; then e2e_fail "$case_name: a secret in the log file"; fi
done <<CASES
closed port|http://127.0.0.1:$CLOSED_PORT/latest-mac.yml|get http://127.0.0.1:$CLOSED_PORT/latest-mac.yml error Failed to connect to 127.0.0.1 port $CLOSED_PORT after
feed answering 404|$ORIGIN/release/missing-mac.yml|get $ORIGIN/release/missing-mac.yml error HTTP status 404
password in the address|http://bob:s3cret@127.0.0.1:$CLOSED_PORT/latest-mac.yml|get http://***@127.0.0.1:$CLOSED_PORT/latest-mac.yml error Failed to connect
token as the user|http://ghp_s3cret@127.0.0.1:$CLOSED_PORT/latest-mac.yml|get http://***@127.0.0.1:$CLOSED_PORT/latest-mac.yml error Failed to connect
password holding #|http://bob:pa#s3cret@127.0.0.1:$CLOSED_PORT/latest-mac.yml|get http://***@127.0.0.1:$CLOSED_PORT/latest-mac.yml error
token in the query|$ORIGIN/release/missing-mac.yml?token=s3cret&t=9|get $ORIGIN/release/missing-mac.yml?token=***&t=9 error HTTP status 404
token without a name in the query|$ORIGIN/release/missing-mac.yml?s3cret&t=9|get $ORIGIN/release/missing-mac.yml?***&t=9 error HTTP status 404
token in the fragment|$ORIGIN/release/missing-mac.yml#access_token=s3cret|get $ORIGIN/release/missing-mac.yml#*** error HTTP status 404
digest mismatch|$ORIGIN/release/broken-mac.yml|download installer from $ORIGIN/release/app.zip error SHA-512 of the downloaded file is
CASES
[ "$(stat -c %a "$LOG_FILE")" = 600 ] || e2e_fail "the log file's mode is $(stat -c %a "$LOG_FILE")"
[ "$(stat -c %a "$(dirname "$LOG_FILE")")" = 700 ] || e2e_fail "the log folder's mode is $(stat -c %a "$(dirname "$LOG_FILE")")"
e2e_pass "a failure prints the error, its causes and the log file's path"

# ---- one installer at a time ----
# Per user and product, whatever the login session: the second run is refused with the same
# HOME whether its runtime folder is the first's, another one, or none at all.
mkdir -m 700 -p "$E2E_TMP/runtime-two"
held=$(grep -c "holding /slow/latest-mac.yml" "$E2E_TMP/server.log" || true)
while IFS='|' read -r case_name second_runtime; do
  (
    set +e
    FEED_URL="$ORIGIN/slow/latest-mac.yml" "$CLI" </dev/null >/dev/null 2>&1
    echo $? >"$E2E_TMP/first-code"
  ) &
  first=$!
  e2e_track $first
  held=$((held + 1))
  for waited in $(seq 100); do
    [ "$(grep -c "holding /slow/latest-mac.yml" "$E2E_TMP/server.log")" -ge $held ] && break
    sleep 0.1
  done
  [ "$(grep -c "holding /slow/latest-mac.yml" "$E2E_TMP/server.log")" -ge $held ] || e2e_fail "$case_name: the first installer did not start"
  set +e
  if [ "$second_runtime" = none ]; then
    env -u XDG_RUNTIME_DIR FEED_URL="$ORIGIN/release/latest-mac.yml" "$CLI" </dev/null >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err"
  else
    XDG_RUNTIME_DIR="$second_runtime" FEED_URL="$ORIGIN/release/latest-mac.yml" "$CLI" </dev/null >"$E2E_TMP/second.out" 2>"$E2E_TMP/second.err"
  fi
  code=$?
  set -e
  [ $code -eq 3 ] || e2e_fail "$case_name: a second installer ended with $code instead of 3"
  grep -qi "already running" "$E2E_TMP/second.err" || e2e_fail "$case_name: the refusal says nothing clear"
  wait $first || true
  [ "$(cat "$E2E_TMP/first-code")" = 1 ] || e2e_fail "$case_name: the first installer did not end with its own failure"
done <<CASES
same runtime folder|$XDG_RUNTIME_DIR
another runtime folder|$E2E_TMP/runtime-two
no runtime folder|none
CASES
lock_file="$HOME/.local/share/Sonvera Stream Recorder/com.sonvera.streamrec.converter.installer.lock"
[ "$(stat -c %a "$lock_file")" = 600 ] || e2e_fail "the lock file's mode is $(stat -c %a "$lock_file")"
e2e_pass "a second installer is refused with exit code 3"

# A link planted at the lock keeps no second run out: the run stops as if another held it,
# installs nothing and follows nothing.
rm -f "$lock_file"
printf 'keep' >"$E2E_TMP/lock-target"
ln -s "$E2E_TMP/lock-target" "$lock_file"
rm -rf "$HOME/Applications/Sonvera Stream Recorder.app"
set +e
FEED_URL="$ORIGIN/release/latest-mac.yml" "$CLI" </dev/null >"$E2E_TMP/linked.out" 2>"$E2E_TMP/linked.err"
code=$?
set -e
[ $code -eq 3 ] || e2e_fail "a link at the lock: exit code $code instead of 3 ($(cat "$E2E_TMP/linked.err"))"
grep -q "cannot take its lock: .* is a symbolic link" "$E2E_TMP/linked.err" || e2e_fail "a link at the lock: the refusal says nothing clear"
[ "$(cat "$E2E_TMP/lock-target")" = keep ] || e2e_fail "a link at the lock: its target was changed"
[ ! -e "$HOME/Applications/Sonvera Stream Recorder.app" ] || e2e_fail "a link at the lock: the run went on and installed"
rm -f "$lock_file"
e2e_pass "a link at the lock stops the run with exit code 3"

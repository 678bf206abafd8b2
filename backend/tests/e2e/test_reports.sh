#!/usr/bin/env bash
# loftwise-reports as a whole program, on SQLite or (with "postgresql" after the build folder,
# on the server of the ctest fixture reports_postgresql) on PostgreSQL: the real loftwise-cli
# fails against releases with broken archives and its reports are received and grouped; two
# serve instances on one database share uploads without losing or doubling a report.
#   test_reports.sh BUILD [sqlite|postgresql]
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
KIND=${2:-sqlite}
CLI="$BUILD/bin/loftwise-cli"
REPORTS="$BUILD/bin/loftwise-reports"
[ -x "$CLI" ] || e2e_fail "no program at $CLI"
[ -x "$REPORTS" ] || e2e_fail "no program at $REPORTS"
E2E_TMP=$(mktemp -d /tmp/loftwise-reports-e2e.XXXXXX)
trap e2e_cleanup EXIT
export HOME="$E2E_TMP/home"
mkdir -p "$HOME"
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME TRACE_URL FEED_URL
export XDG_RUNTIME_DIR="$E2E_TMP/runtime"
mkdir -m 700 -p "$XDG_RUNTIME_DIR"

if [ "$KIND" = postgresql ]; then
  SERVER=$(cat "$BUILD/reports-postgresql/url" 2>/dev/null) || e2e_fail "no PostgreSQL server (the ctest fixture reports_postgresql starts it)"
  NAME="e2e_$$_$RANDOM"
  psql -q "${SERVER}postgres" -c "CREATE DATABASE $NAME" >/dev/null || e2e_fail "cannot create a database on $SERVER"
  DATABASE="$SERVER$NAME"
else
  DATABASE="sqlite:$E2E_TMP/reports.db"
fi

free_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'; }

# start_service NAME PORT [FLAGS...]: a serve instance on 127.0.0.1:PORT; fails when it does
# not listen within 10 s (the port may be taken).
start_service() {
  local name=$1 port=$2
  shift 2
  "$REPORTS" serve --listen "127.0.0.1:$port" --admin-listen 127.0.0.1:0 --public-url "http://127.0.0.1:$port" \
    --database "$DATABASE" "$@" 2>"$E2E_TMP/$name.log" &
  e2e_track $!
  e2e_wait_for "$E2E_TMP/$name.log" "public listener on 127.0.0.1:$port" 10
}

# ---- releases: two servers on different ports, each with a broken archive of its own size ----
mkdir -p "$E2E_TMP/staging/app.app"
for release in a b; do
  mkdir -p "$E2E_TMP/served-$release/release"
done
head -c 300000 /dev/urandom >"$E2E_TMP/staging/app.app/recorder-a"
"$BUILD/bin/7z" a -tzip "$E2E_TMP/served-a/release/app.zip" "$E2E_TMP/staging/app.app" >/dev/null
head -c 900000 /dev/urandom >"$E2E_TMP/staging/app.app/recorder-b"
"$BUILD/bin/7z" a -tzip "$E2E_TMP/served-b/release/app.zip" "$E2E_TMP/staging/app.app" >/dev/null
# The archive never matches the feed's digest: corrupted on its way to the download server.
for release in a b; do
  python3 - "$E2E_TMP/served-$release/release" <<'PY'
import base64, hashlib, os, sys
folder = sys.argv[1]
app = open(os.path.join(folder, "app.zip"), "rb").read()
with open(os.path.join(folder, "broken-mac.yml"), "w") as feed:
    feed.write("version: 2.10\nfiles:\n  - url: app.zip\n    sha512: %s\n    size: %d\ncomponments: []\n"
               % (base64.b64encode(hashlib.sha512(b"what was published").digest()).decode(), len(app)))
PY
  python3 "$E2E_DIR/release_server.py" "$E2E_TMP/served-$release" "$E2E_TMP/unused-$release" "$E2E_TMP/port-$release" 2>>"$E2E_TMP/release-server.log" &
  e2e_track $!
done
ORIGIN_A="http://127.0.0.1:$(e2e_port_from "$E2E_TMP/port-a")"
ORIGIN_B="http://127.0.0.1:$(e2e_port_from "$E2E_TMP/port-b")"
[ "$ORIGIN_A" != "http://127.0.0.1:" ] && [ "$ORIGIN_B" != "http://127.0.0.1:" ] || e2e_fail "the release servers did not start"

# ---- the installer's failures, received and grouped ----
# The installer asks the report endpoint of its build settings; the service takes that port
# when it is a free loopback port.
REPORT_SERVER=$(sed -n 's/^LOFTWISE_REPORT_SERVER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
REPORT_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$REPORT_SERVER")
if [ -n "$REPORT_PORT" ] && start_service main "$REPORT_PORT"; then
  LOG_FILE="$HOME/.local/state/com.sonvera.streamrec.converter.installer/Sonvera Stream Recorder Installer.log"
  # The third fails after a pause, once the installer has its report address.
  for feed in "$ORIGIN_A/release/broken-mac.yml" "$ORIGIN_B/release/broken-mac.yml" "$ORIGIN_A/slow/missing-mac.yml"; do
    set +e
    FEED_URL="$feed" "$CLI" >/dev/null 2>"$E2E_TMP/cli.err"
    code=$?
    set -e
    [ $code -eq 1 ] || e2e_fail "loftwise-cli with $feed ended with $code"
    grep -qF "report data sent successfully!" "$LOG_FILE" || { cat "$LOG_FILE" >&2; e2e_fail "no report sent for $feed"; }
    rm -f "$LOG_FILE"  # each run's report carries its own log only
  done
  "$REPORTS" failures --json --database "$DATABASE" >"$E2E_TMP/failures.json" || e2e_fail "failures --json failed"
  python3 - "$E2E_TMP/failures.json" <<'PY' || { cat "$E2E_TMP/failures.json" >&2; e2e_fail "the failures are not grouped by cause"; }
import json, re, sys
groups = json.load(open(sys.argv[1]))
for group in groups:
    for key in ("signature", "count", "first_seen", "last_seen", "latest_guid"):
        assert key in group, (key, group)
# The endpoint is the build's, which other test runs on this machine may reach while this one
# runs: their reports may join these groups or form others, so the counts are at least ours.
broken = [g for g in groups if "SHA-512 of the downloaded file" in g["signature"]]
missing = [g for g in groups if '"not here"' in g["signature"]]
# The two broken archives differ in their servers' ports and their sizes; one group says
# neither.
assert len(broken) == 1 and broken[0]["count"] >= 2, broken
assert len(missing) == 1 and missing[0]["count"] >= 1, missing
broken, missing = broken[0], missing[0]
assert "http://127.0.0.1 " in broken["signature"], broken
assert not re.findall(r"\d{4,}", broken["signature"]), "a port or size left in " + broken["signature"]
assert "1.1.3" in broken["installer_versions"] and "2.10" in broken["product_versions"], broken
assert broken["architectures"] and broken["systems"], broken
assert "HTTP status 404" in missing["signature"], missing
PY
  # One report shown whole: its fields and its log, as the installer wrote it.
  guid=$(python3 -c 'import json, sys; print([g for g in json.load(open(sys.argv[1])) if "\"not here\"" in g["signature"]][0]["latest_guid"])' "$E2E_TMP/failures.json")
  "$REPORTS" show "$guid" --database "$DATABASE" >"$E2E_TMP/show.txt" || e2e_fail "show $guid failed"
  grep -q "^os_type: mac$" "$E2E_TMP/show.txt" || e2e_fail "show lacks the form's fields"
  grep -qF "failed to install app: " "$E2E_TMP/show.txt" || e2e_fail "show lacks the log"
  e2e_pass "$KIND: three failures of loftwise-cli received, two groups"
else
  echo "note: report endpoint $REPORT_SERVER not served here; the installer's reports are not checked"
fi

# ---- two instances on one database, each taking half of the uploads ----
# 60 reports, every other one to each instance; a third of them are also sent to the other
# instance at the same moment, as a retrying client behind a load balancer would.
PORT_ONE=$(free_port)
PORT_TWO=$(free_port)
start_service one "$PORT_ONE" --rate-limit 0 || e2e_fail "the first instance did not start"
start_service two "$PORT_TWO" --rate-limit 0 || e2e_fail "the second instance did not start"
"$REPORTS" migrate --database "$DATABASE" | grep -qF "applied 0 migrations" || e2e_fail "serve left migrations to apply"
before=$("$REPORTS" failures --json --database "$DATABASE" | python3 -c 'import json, sys; print(sum(g["count"] for g in json.load(sys.stdin)))')
python3 - "$PORT_ONE" "$PORT_TWO" <<'PY' || e2e_fail "uploads to two instances failed"
import gzip, sys, threading, urllib.request, uuid
from concurrent.futures import ThreadPoolExecutor
ports = [int(sys.argv[1]), int(sys.argv[2])]

def form(guid, log):
    boundary = "loftwise-" + uuid.uuid4().hex
    fields = [("app_id", "com.x.installer"), ("app_detail_name", "X"), ("app_version", "1.1.3"),
              ("email", "noreply@loftwise.invalid"), ("error_code", "9999"), ("os_type", "mac"),
              ("guid", guid), ("uid", "00:00:00:00:00:00")]
    body = b""
    for name, value in fields:
        body += b"--%s\r\nContent-Disposition: form-data; name=\"%s\"\r\n\r\n%s\r\n" % (boundary.encode(), name.encode(), value.encode())
    body += b"--%s\r\nContent-Disposition: form-data; name=\"upload1\"; filename=\"com.x.installer-mac.zip\"\r\n\r\n" % boundary.encode()
    body += gzip.compress(log) + b"\r\n--%s--\r\n" % boundary.encode()
    return body, "multipart/form-data; boundary=" + boundary

def upload(port, guid, number):
    log = b"[2026-12-02][11:00:05][loftwise][ERROR] failed to install app: failure %d of two instances\n" % (number % 3)
    body, content_type = form(guid, log)
    request = urllib.request.Request("http://127.0.0.1:%d/reports" % port, data=body, headers={"Content-Type": content_type})
    with urllib.request.urlopen(request, timeout=30) as answer:
        assert answer.status == 200, answer.status

jobs = []
guids = [str(uuid.uuid4()) for _ in range(60)]
with ThreadPoolExecutor(max_workers=16) as pool:
    for number, guid in enumerate(guids):
        jobs.append(pool.submit(upload, ports[number % 2], guid, number))
        if number % 3 == 0:
            jobs.append(pool.submit(upload, ports[(number + 1) % 2], guid, number))
    for job in jobs:
        job.result()
PY
after=$("$REPORTS" failures --json --database "$DATABASE" | python3 -c 'import json, sys; print(sum(g["count"] for g in json.load(sys.stdin)))')
# Reports of other test runs reaching the build's endpoint go to the first instance only, on
# its own port: these two instances' logs count what they stored.
[ $((after - before)) -ge 60 ] || e2e_fail "two instances stored $((after - before)) reports of 60"
stored_one=$(grep -c "\] report .* stored: " "$E2E_TMP/one.log" || true)
stored_two=$(grep -c "\] report .* stored: " "$E2E_TMP/two.log" || true)
[ $((stored_one + stored_two)) -eq 60 ] || e2e_fail "the instances stored $stored_one and $stored_two reports"
[ "$stored_one" -ge 20 ] && [ "$stored_two" -ge 20 ] || e2e_fail "one instance took nearly all: $stored_one and $stored_two"
e2e_pass "$KIND: two instances on one database, 80 uploads of 60 reports, 60 stored"

#!/usr/bin/env bash
# loftwise-release as a whole program: a release written and signed by the tool (from the
# demo's archives, with the key the build made for its demo) installs through
# loftwise-cli-signed-demo, the command-line installer built with the matching key, and
# passes `check`; malformed input of every kind gives one line on standard error, a non-zero
# exit, and leaves the release folder as it was; the key commands answer as loftwise-sign's.
#
#   test_release_tool.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
RELEASE_TOOL="$BUILD/bin/loftwise-release"
SIGN="$BUILD/bin/loftwise-sign"
SIGNED_CLI="$BUILD/bin/loftwise-cli-signed-demo"
for program in "$RELEASE_TOOL" "$SIGN" "$SIGNED_CLI"; do
  [ -x "$program" ] || e2e_fail "no program at $program"
done
KEY="$BUILD/demo/signing/demo-release.key"
DEMO="$BUILD/demo/www/releases/streamrec"
[ -f "$KEY" ] && [ -d "$DEMO" ] || e2e_fail "no demo release and key in $BUILD/demo"
E2E_TMP=$(mktemp -d /tmp/loftwise-release-tool.XXXXXX)
trap e2e_cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY FEED_URL TRACE_URL SOURCE_DATE_EPOCH
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME LOFTWISE_SIGNING_KEY

# ---- the key commands are loftwise-sign's ---------------------------------------------------
[ "$("$RELEASE_TOOL" public-key "$KEY")" = "$("$SIGN" public-key "$KEY")" ] || e2e_fail "public-key differs from loftwise-sign's"
PUBLIC_KEY=$("$RELEASE_TOOL" public-key "$KEY")
e2e_pass "public-key answers as loftwise-sign's"

# ---- a release written by the tool, served on loopback ---------------------------------------
WWW="$E2E_TMP/www"
OUT="$WWW/releases/3.3.0"
mkdir -p "$OUT" "$E2E_TMP/uploads"
cp "$DEMO"/*.zip "$DEMO"/*.7z "$OUT/"
python3 "$E2E_DIR/release_server.py" "$WWW" "$E2E_TMP/uploads" "$E2E_TMP/port" 2>"$E2E_TMP/server.log" &
e2e_track $!
PORT=$(e2e_port_from "$E2E_TMP/port")
[ -n "$PORT" ] || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$PORT"
FEED_URL_OF_RELEASE="$ORIGIN/releases/3.3.0/latest-mac.yml"

set +e
"$RELEASE_TOOL" feed --out "$OUT" --version 3.3.0 --base-url "$ORIGIN/releases/3.3.0" \
  --product "$(ls "$OUT"/*.zip)" --component plugins 1.4.0 "$(ls "$OUT"/*.7z)" \
  --key "$KEY" --branding "$SOURCE/branding/default" --expires-in 30 --minimum-system-version 11.0 \
  >"$E2E_TMP/feed.out" 2>"$E2E_TMP/feed.err"
CODE=$?
set -e
[ "$CODE" = 0 ] || { cat "$E2E_TMP/feed.err" >&2; e2e_fail "feed ended with $CODE"; }
grep -q "plain http" "$E2E_TMP/feed.err" || e2e_fail "no warning about a plain http base URL"
grep -qF "/config/mac/music/streamrec/sonvera/latest-mac.yml.sig" "$E2E_TMP/feed.out" ||
  e2e_fail "the tool did not say where the configuration server's copy goes"
"$SIGN" verify "$OUT/latest-mac.yml" "$PUBLIC_KEY" >/dev/null || e2e_fail "the written feed is not signed with the demo key"
mkdir -p "$WWW/config/mac/music/streamrec/sonvera"
cp "$OUT/latest-mac.yml" "$OUT/latest-mac.yml.sig" "$WWW/config/mac/music/streamrec/sonvera/"
e2e_pass "feed written and signed: $(grep -c . "$OUT/latest-mac.yml") lines"

# ---- it installs through the installer built with the matching key ---------------------------
HOME_USED="$E2E_TMP/home"
mkdir -p "$HOME_USED"
set +e
HOME="$HOME_USED" XDG_RUNTIME_DIR="$E2E_TMP" FEED_URL="$FEED_URL_OF_RELEASE" "$SIGNED_CLI" >"$E2E_TMP/install.out" 2>"$E2E_TMP/install.err"
CODE=$?
set -e
[ "$CODE" = 0 ] || { cat "$E2E_TMP/install.err" >&2; e2e_fail "the tool's release did not install (exit code $CODE)"; }
[ -x "$HOME_USED/Applications/Sonvera Stream Recorder.app/Contents/MacOS/Sonvera Stream Recorder" ] ||
  e2e_fail "the tool's release installed nothing"
LOG=$(find "$HOME_USED/.local/state" -name '*.log' | head -n 1)
grep -qF "verison 3.3.0" "$LOG" || e2e_fail "the installed release is not the tool's 3.3.0"
if grep -q "refused" "$LOG"; then e2e_fail "the installer refused the tool's feed"; fi
e2e_pass "the signed release installs through loftwise-cli-signed-demo"

# ---- and passes check ---------------------------------------------------------------------------
check() {  # check NAME ARGUMENTS...: sets CODE
  local name=$1
  shift
  set +e
  "$RELEASE_TOOL" check "$@" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err"
  CODE=$?
  set -e
}
check full "$FEED_URL_OF_RELEASE" --public-key "$PUBLIC_KEY" --branding "$SOURCE/branding/default" --config-server "$ORIGIN" --full
[ "$CODE" = 0 ] || { cat "$E2E_TMP/full.out" "$E2E_TMP/full.err" >&2; e2e_fail "check --full ended with $CODE"; }
[ "$(grep -c ' ok$' "$E2E_TMP/full.out")" = 4 ] || { cat "$E2E_TMP/full.out" >&2; e2e_fail "check did not print four passing rows"; }
check foreign "$FEED_URL_OF_RELEASE" --public-key "$("$SIGN" keygen "$E2E_TMP/stranger.key")"
[ "$CODE" = 1 ] || e2e_fail "check under another key ended with $CODE, not 1"
grep -q "FAIL: the signature at .* does not match" "$E2E_TMP/foreign.out" || e2e_fail "check did not say the signature does not match"
e2e_pass "check passes the release with --full and fails it under another key"

# ---- malformed input: one line, a non-zero exit, the folder as it was -----------------------
state() { (cd "$OUT" && find . -type f -print0 | sort -z | xargs -0 sha256sum); }
BEFORE=$(state)
printf 'not a key\n' >"$E2E_TMP/bad.key"
: >"$E2E_TMP/empty.zip"
common=(--out "$OUT" --version 3.4.0 --base-url "$ORIGIN/releases/3.3.0" --branding "$SOURCE/branding/default")
while IFS='|' read -r name expected_code arguments; do
  eval "set -- $arguments"
  set +e
  "$RELEASE_TOOL" "$@" >"$E2E_TMP/bad.out" 2>"$E2E_TMP/bad.err"
  CODE=$?
  set -e
  [ "$CODE" = "$expected_code" ] || { cat "$E2E_TMP/bad.err" >&2; e2e_fail "$name: exit code $CODE, not $expected_code"; }
  [ "$(wc -l <"$E2E_TMP/bad.err")" = 1 ] || { cat "$E2E_TMP/bad.err" >&2; e2e_fail "$name: not one line on standard error"; }
  [ "$(state)" = "$BEFORE" ] || e2e_fail "$name: the release folder changed"
done <<CASES
missing file|1|feed \${common[@]} --product "$E2E_TMP/missing.zip"
empty file|1|feed \${common[@]} --product "$E2E_TMP/empty.zip"
unreadable key|1|feed \${common[@]} --product "$(ls "$OUT"/*.zip)" --key "$E2E_TMP/bad.key"
older version|1|feed \${common[@]/3.4.0/3.2.9} --product "$(ls "$OUT"/*.zip)"
bad flag|2|feed \${common[@]} --product "$(ls "$OUT"/*.zip)" --produce x.zip
flag without value|2|feed \${common[@]} --product
unknown command|2|publish "$OUT"
renew with an unreadable key|1|renew --out "$OUT" --expires-in 5 --key "$E2E_TMP/bad.key"
check of nothing|2|check
CASES
e2e_pass "malformed input: one line on standard error, non-zero exit, folder unchanged"

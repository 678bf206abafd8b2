#!/usr/bin/env bash
# A fast installation loses no tracking stage. The real installer under Xvfb installs the demo
# release from a loopback server at full speed with the real 7z, so that the page posts its
# stages within milliseconds of each other; the hidden tracer window still requests every
# one, in order: with TRACE_URL set, Parsing, Downloading, Installing and success at that
# address; without it, the built-in branding's own tracking pages (the demo server's, on the
# build's configuration port) for Downloading, Installing and success, and no Parsing. A
# tracking page marked as an attachment is never saved.
#
#   test_gui_tracking.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
e2e_setup "$1"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
NAME="Sonvera Stream Recorder"
RELEASE="$E2E_TMP/release"
mkdir -p "$RELEASE/www"
python3 "$E2E_DIR/release_server.py" "$RELEASE/www" "$E2E_TMP/uploads" "$E2E_TMP/port" 2>"$E2E_TMP/requests.log" &
e2e_track $!
for waited in $(seq 100); do [ -s "$E2E_TMP/port" ] && break; sleep 0.05; done
[ -s "$E2E_TMP/port" ] || e2e_fail "the release server did not start"
ORIGIN="http://127.0.0.1:$(cat "$E2E_TMP/port")"
bash "$SOURCE/demo/make_release" "$RELEASE" "$E2E_BUILD/bin/7z" "$ORIGIN" >/dev/null || e2e_fail "make_release failed"
FEED="$ORIGIN/releases/streamrec/latest-mac.yml"

# states_in FILE PATH: the states requested at PATH, in order, one a line.
states_in() { grep -oE "GET $2[?]state=[A-Za-z]+&nocache=[0-9]+( |$)" "$1" | sed -E 's/.*state=([A-Za-z]+)&.*/\1/'; }

# install_once [ENV...]: one installation to its end; the process must end by itself.
install_once() {
  rm -rf "$HOME/Applications"
  env "$@" FEED_URL="$FEED" "$E2E_PROGRAM" >"$E2E_TMP/stdout.log" 2>&1 &
  local pid=$!
  e2e_track "$pid"
  local waited
  for waited in $(seq 600); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && e2e_fail "the installer did not end within 60 s"
  wait "$pid" || e2e_fail "the installer ended with code $?: $(tail -n 5 "$E2E_TMP/stdout.log")"
  [ -d "$HOME/Applications/$NAME.app" ] || e2e_fail "nothing installed: $(tail -n 5 "$E2E_TMP/stdout.log")"
}

# ---- with TRACE_URL: every stage, Parsing included, at that one address ----
install_once TRACE_URL="$ORIGIN/track/page"
posted=$(grep -c "postStateToTracker $ORIGIN/track/page" "$E2E_TMP/stdout.log" || true)
printf 'Parsing\nDownloading\nInstalling\nsuccess\n' | cmp -s - <(states_in "$E2E_TMP/requests.log" /track/page) ||
  e2e_fail "the tracker requested: $(states_in "$E2E_TMP/requests.log" /track/page | tr '\n' ' ') (the page posted $posted)"
e2e_pass "with TRACE_URL the tracker requested Parsing, Downloading, Installing, success in order"

# ---- a tracking page that asks to be saved: the tracer shows pages, it never saves one ----
install_once TRACE_URL="$ORIGIN/attachment/page"
grep -q "GET /attachment/page?state=" "$E2E_TMP/requests.log" || e2e_fail "the tracker did not request the attachment page"
grep -q "refused to save $ORIGIN/attachment/page" "$E2E_TMP/stdout.log" || e2e_fail "no line says the attachment was refused"
saved=$(find "$HOME" /tmp -maxdepth 4 -name 'tracked-page*' 2>/dev/null | head -n 3)
[ -z "$saved" ] || e2e_fail "the tracker saved a tracking page: $saved"
e2e_pass "a tracking page marked as an attachment is refused and nothing is saved"

# ---- without it: the branding's own pages on the demo server ----
CONFIG_SERVER=$(sed -n 's/^LOFTWISE_CONFIG_SERVER:[A-Z]*=//p' "$E2E_BUILD/CMakeCache.txt")
BRAND_PORT=$(python3 -c 'import sys, urllib.parse as u; p = u.urlsplit(sys.argv[1]); print(p.port if p.hostname == "127.0.0.1" and p.port else "")' "$CONFIG_SERVER")
BRANDING=$(sed -n 's/^LOFTWISE_BRANDING:[A-Z]*=//p' "$E2E_BUILD/CMakeCache.txt")
trace_origin=$(python3 -c 'import json, sys; t = json.load(open(sys.argv[1]))["mac"]["trace"]["download"]; import urllib.parse as u; p = u.urlsplit(t); print(f"{p.scheme}://{p.netloc}")' "$BRANDING/app-info.json" 2>/dev/null || true)
if [ -z "$BRAND_PORT" ] || [ "$trace_origin" != "http://127.0.0.1:$BRAND_PORT" ]; then
  echo "note: the build's tracking pages are not on its loopback configuration port; the branding's pages are not checked"
  exit 0
fi
if (exec 3<>"/dev/tcp/127.0.0.1/$BRAND_PORT") 2>/dev/null; then
  echo "note: port $BRAND_PORT is in use by another program; the branding's pages are not checked"
  exit 0
fi
mkdir -p "$E2E_TMP/demo/www"
"$E2E_BUILD/bin/loftwise-demo-server" --root "$E2E_TMP/demo/www" --port "$BRAND_PORT" --log "$E2E_TMP/demo.requests" >"$E2E_TMP/demo.out" 2>&1 &
e2e_track $!
e2e_wait_for "$E2E_TMP/demo.out" "listening on " 10 || e2e_fail "the demo server did not start: $(cat "$E2E_TMP/demo.out")"
install_once
sleep 0.2
grep -oE "GET /track/[a-z]+[?]state=[A-Za-z]+&nocache=[0-9]+" "$E2E_TMP/demo.requests" | sed -E 's|GET /track/([a-z]+)[?]state=([A-Za-z]+)&.*|\1 \2|' >"$E2E_TMP/branding-tracked.txt"
printf 'download Downloading\ninstall Installing\nsuccess success\n' | cmp -s - "$E2E_TMP/branding-tracked.txt" ||
  e2e_fail "the branding's pages were requested as: $(tr '\n' ',' <"$E2E_TMP/branding-tracked.txt")"
! grep -q "state=Parsing" "$E2E_TMP/demo.requests" || e2e_fail "Parsing was tracked without TRACE_URL"
e2e_pass "without TRACE_URL the branding's download, install and success pages were requested in order, no Parsing"

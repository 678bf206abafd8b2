#!/usr/bin/env bash
# The signed demo as a whole program: loftwise-cli-signed-demo, the command-line installer
# built to trust only the key the build made for its demo release, against that demo release
# (signed at build time by demo/make_release). A signed release installs; a feed changed by
# one byte is refused and the signed alternate feed on the configuration server installs
# instead; with neither feed properly signed nothing installs; the default build (no key)
# installs an unsigned release with one warning.
#
# The demo release is made for the build's origins (127.0.0.1:8765 by default), which other
# programs on this machine may hold; the installers reach it through HTTP_PROXY, a loopback
# proxy that answers every request from the release folder, so nothing listens there.
#
#   test_signed_demo.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
SIGN="$BUILD/bin/loftwise-sign"
SIGNED_CLI="$BUILD/bin/loftwise-cli-signed-demo"
UNSIGNED_CLI="$BUILD/bin/loftwise-cli"
for program in "$SIGN" "$SIGNED_CLI" "$UNSIGNED_CLI"; do
  [ -x "$program" ] || e2e_fail "no program at $program"
done
RELEASE="$BUILD/demo/www"
[ -d "$RELEASE" ] || e2e_fail "no demo release at $RELEASE"
E2E_TMP=$(mktemp -d /tmp/loftwise-signed-demo.XXXXXX)
trap e2e_cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY FEED_URL TRACE_URL
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

ORIGIN=$(sed -n 's/^LOFTWISE_CONFIG_SERVER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ORIGIN=${ORIGIN%/}
[[ "$ORIGIN" == http://* ]] || e2e_fail "the configuration origin '$ORIGIN' is not plain http; the proxy cannot answer for it"
PUBLIC_KEY=$(cat "$BUILD/demo/signing/demo-release.pub")
[ "$(stat -c %a "$BUILD/demo/signing/demo-release.key")" = 600 ] || e2e_fail "the demo private key is not mode 0600"
grep -qF "\"$PUBLIC_KEY\"" "$BUILD/generated/demo_feed_public_keys.cpp" ||
  e2e_fail "loftwise-cli-signed-demo does not carry the demo key $PUBLIC_KEY"

FEED_PATH=/releases/streamrec/latest-mac.yml
ALTERNATE_PATH=/config/mac/music/streamrec/sonvera/latest-mac.yml
PRIMARY="$ORIGIN$FEED_PATH"
ALTERNATE="$ORIGIN$ALTERNATE_PATH"
WWW="$E2E_TMP/www"
publish_release() {  # a fresh copy of the build's demo release, so every case starts alike
  rm -rf "$WWW"
  cp -r "$RELEASE" "$WWW"
}
publish_release
for path in "$FEED_PATH" "$ALTERNATE_PATH"; do
  "$SIGN" verify "$WWW$path" "$PUBLIC_KEY" >/dev/null || e2e_fail "the demo release's $path is not signed with the demo key"
done
if find "$WWW" -name '*.key' | grep -q .; then e2e_fail "a private key is among the served files"; fi
e2e_pass "make_release signed both feeds with the build's demo key"

python3 "$E2E_DIR/mirror_proxy.py" "$WWW" "$E2E_TMP/proxy-port" 2>"$E2E_TMP/proxy.log" &
e2e_track $!
PROXY_PORT=$(e2e_port_from "$E2E_TMP/proxy-port")
[ -n "$PROXY_PORT" ] || e2e_fail "the mirror proxy did not start"

# install NAME CLI: one installation into a HOME of its own; sets CODE, LOG, HOME_USED.
install() {
  HOME_USED="$E2E_TMP/home-$1"
  mkdir -p "$HOME_USED"
  set +e
  HOME="$HOME_USED" XDG_RUNTIME_DIR="$E2E_TMP" HTTP_PROXY="http://127.0.0.1:$PROXY_PORT" FEED_URL="$PRIMARY" "$2" >"$E2E_TMP/$1.out" 2>"$E2E_TMP/$1.err"
  CODE=$?
  set -e
  LOG=$(find "$HOME_USED/.local/state" -name '*.log' | head -n 1)
  [ -n "$LOG" ] || e2e_fail "$1: no log file"
}
installed() { [ -x "$HOME_USED/Applications/Sonvera Stream Recorder.app/Contents/MacOS/Sonvera Stream Recorder" ]; }
# Lines holding the text, leaving out the "cause: " lines that repeat a failure's causes after it.
lines() { grep -F -- "$1" "$LOG" | grep -vcF "[ERROR] cause: " || true; }
WARNING="[loftwise::parser][WARN] release feeds are not signature-checked"

# ---- a signed release installs ---------------------------------------------------------------
install signed "$SIGNED_CLI"
[ "$CODE" = 0 ] || { cat "$E2E_TMP/signed.err" >&2; e2e_fail "the signed release did not install (exit code $CODE)"; }
installed || e2e_fail "the signed release installed nothing"
[ "$(lines "refused")" = 0 ] || e2e_fail "a feed was refused"
[ "$(lines "$WARNING")" = 0 ] || e2e_fail "a build with a key warns that feeds are not checked"
e2e_pass "signed release installs"

# ---- one byte changed in the primary feed: the alternate installs -------------------------------
sed -i 's/^version: "3.2.0"$/version: "3.2.1"/' "$WWW$FEED_PATH"
[ "$(cmp -l "$WWW$FEED_PATH" "$WWW$ALTERNATE_PATH" | wc -l)" = 1 ] || e2e_fail "the feed was not changed by one byte"
install tampered "$SIGNED_CLI"
[ "$CODE" = 0 ] || { cat "$E2E_TMP/tampered.err" >&2; e2e_fail "the alternate feed did not install (exit code $CODE)"; }
installed || e2e_fail "the alternate feed installed nothing"
[ "$(lines "[loftwise::parser][ERROR] feed $PRIMARY refused: the signature at $PRIMARY.sig does not match the feed")" = 1 ] ||
  e2e_fail "no refusal line for the changed feed"
[ "$(lines "try to use $ALTERNATE")" = 1 ] || e2e_fail "the alternate feed was not tried"
[ "$(lines "verison 3.2.0")" = 1 ] || e2e_fail "the installed release is not the alternate feed's"
e2e_pass "a feed changed by one byte is refused; the signed alternate installs"

# ---- neither feed properly signed: nothing installs --------------------------------------------
publish_release
rm "$WWW$FEED_PATH.sig"
"$SIGN" keygen "$E2E_TMP/stranger.key" >/dev/null
"$SIGN" sign --key "$E2E_TMP/stranger.key" "$WWW$ALTERNATE_PATH" >/dev/null
install refused "$SIGNED_CLI"
[ "$CODE" = 1 ] || e2e_fail "an installation from unsigned feeds ended with $CODE, not 1"
grep -qx "get yml info failure" "$E2E_TMP/refused.err" || e2e_fail "the error is not 'get yml info failure': $(cat "$E2E_TMP/refused.err")"
installed && e2e_fail "something was installed from unsigned feeds"
[ "$(lines "feed $PRIMARY refused: no signature at $PRIMARY.sig (status 404)")" = 1 ] || e2e_fail "no refusal line for the missing .sig"
[ "$(lines "feed $ALTERNATE refused: the signature at $ALTERNATE.sig does not match")" = 1 ] ||
  e2e_fail "no refusal line for the alternate signed with another key"
if grep -q "start download component" "$LOG"; then e2e_fail "a download started from a refused feed"; fi
e2e_pass "missing and foreign signatures: refused, nothing downloaded, exit code 1"

# ---- the default build has no key: unsigned feeds install, with one warning ----------------------
publish_release
find "$WWW" -name '*.sig' -delete
install unsigned "$UNSIGNED_CLI"
[ "$CODE" = 0 ] || { cat "$E2E_TMP/unsigned.err" >&2; e2e_fail "the default build did not install the unsigned release (exit code $CODE)"; }
installed || e2e_fail "the default build installed nothing"
[ "$(lines "$WARNING")" = 1 ] || e2e_fail "the default build did not warn once that feeds are not checked"
e2e_pass "the default build installs an unsigned release and warns once"

#!/usr/bin/env bash
# Feeds that pick the right build and cannot be replayed, with loftwise-cli as a whole
# program. The release origin (the build's configuration server, 127.0.0.1:8765 by default)
# is answered by a loopback proxy from a folder, which logs every request, so the tests see
# exactly what was fetched.
#
# - The default build: a feed that lists the arm64 archive first installs the x64 one on an
#   x86_64 machine and never asks for the other; an arm64-only feed fails with nothing
#   downloaded.
# - loftwise-cli-signed-demo (a build with a key): a signed feed older than what is installed
#   is refused and the installed application stays; so is it when the application is gone
#   but the record of the highest version remains; an expired feed and another product's
#   feed are refused with nothing downloaded; a refused primary feed falls back to a signed
#   alternate that passes; a damaged record of the highest version refuses an older feed and
#   stays; a signed feed without appId, or naming an MD5, is refused before any download.
#
#   test_feed_rules.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
SIGN="$BUILD/bin/loftwise-sign"
SIGNED_CLI="$BUILD/bin/loftwise-cli-signed-demo"
CLI="$BUILD/bin/loftwise-cli"
KEY="$BUILD/demo/signing/demo-release.key"
for program in "$SIGN" "$SIGNED_CLI" "$CLI"; do
  [ -x "$program" ] || e2e_fail "no program at $program"
done
[ -f "$KEY" ] || e2e_fail "no demo key at $KEY"
E2E_TMP=$(mktemp -d /tmp/loftwise-feed-rules.XXXXXX)
trap e2e_cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY FEED_URL TRACE_URL
unset XDG_STATE_HOME XDG_DATA_HOME XDG_CONFIG_HOME XDG_CACHE_HOME

ORIGIN=$(sed -n 's/^LOFTWISE_CONFIG_SERVER:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
ORIGIN=${ORIGIN%/}
[[ "$ORIGIN" == http://* ]] || e2e_fail "the configuration origin '$ORIGIN' is not plain http; the proxy cannot answer for it"
NAME="Sonvera Stream Recorder"
FEED_PATH=/releases/streamrec/latest-mac.yml
ALTERNATE_PATH=/config/mac/music/streamrec/sonvera/latest-mac.yml
PRIMARY="$ORIGIN$FEED_PATH"
ALTERNATE="$ORIGIN$ALTERNATE_PATH"
WWW="$E2E_TMP/www"
mkdir -p "$WWW/releases/streamrec" "$WWW/config/mac/music/streamrec/sonvera"

# ---- archives: the application of two releases, each for two processors ------------------------
# make_archive FILE VERSION PROCESSOR: a zip of "$NAME.app" whose Info.plist carries VERSION and
# whose executable names the processor it stands for.
make_archive() {
  local staging="$E2E_TMP/staging-$2-$3"
  mkdir -p "$staging/$NAME.app/Contents/MacOS"
  echo "recorder $2 for $3" >"$staging/$NAME.app/Contents/MacOS/$NAME"
  chmod +x "$staging/$NAME.app/Contents/MacOS/$NAME"
  python3 -c 'import plistlib, sys; open(sys.argv[1], "wb").write(plistlib.dumps({"CFBundleShortVersionString": sys.argv[2]}))' \
    "$staging/$NAME.app/Contents/Info.plist" "$2"
  (cd "$staging" && "$BUILD/bin/7z" a -tzip "$WWW/releases/streamrec/$1" "$NAME.app" >/dev/null)
}
for version in 1.0.0 3.2.0; do
  make_archive "Recorder-$version-mac.zip" $version x64
  make_archive "Recorder-$version-arm64-mac.zip" $version arm64
done

# feed VERSION EXTRA_TOP_LEVEL_YAML FILE...: a feed text listing the files in order (their
# architecture from their names).
feed() {
  local version=$1 extra=$2
  shift 2
  python3 - "$WWW/releases/streamrec" "$version" "$extra" "$@" <<'PY'
import base64, hashlib, os, sys
folder, version, extra, names = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
text = "version: '%s'\n%sfiles:\n" % (version, extra)
for name in names:
    data = open(os.path.join(folder, name), "rb").read()
    text += "  - url: %s\n    sha512: %s\n    size: %d\n" % (
        name, base64.b64encode(hashlib.sha512(data).digest()).decode(), len(data))
sys.stdout.write(text + "componments: []\n")
PY
}
# publish WHERE TEXT [unsigned]: the feed at the primary or alternate location, signed with the
# demo key unless told otherwise.
publish() {
  local path=$FEED_PATH
  [ "$1" = alternate ] && path=$ALTERNATE_PATH
  printf '%s' "$2" >"$WWW$path"
  rm -f "$WWW$path.sig"
  [ "${3:-}" = unsigned ] || "$SIGN" sign --key "$KEY" "$WWW$path" >/dev/null
}
unpublish() { rm -f "$WWW$FEED_PATH" "$WWW$FEED_PATH.sig" "$WWW$ALTERNATE_PATH" "$WWW$ALTERNATE_PATH.sig"; }

python3 "$E2E_DIR/mirror_proxy.py" "$WWW" "$E2E_TMP/proxy-port" 2>"$E2E_TMP/requests.log" &
e2e_track $!
PROXY_PORT=$(e2e_port_from "$E2E_TMP/proxy-port")
[ -n "$PROXY_PORT" ] || e2e_fail "the mirror proxy did not start"

# install CASE CLI HOME_NAME: one installation; sets CODE, LOG, HOME_USED, REQUESTS (the
# request targets of this installation alone).
install() {
  HOME_USED="$E2E_TMP/home-$3"
  mkdir -p "$HOME_USED"
  local before
  before=$(wc -l <"$E2E_TMP/requests.log")
  set +e
  HOME="$HOME_USED" XDG_RUNTIME_DIR="$E2E_TMP" HTTP_PROXY="http://127.0.0.1:$PROXY_PORT" FEED_URL="$PRIMARY" "$2" \
    >"$E2E_TMP/$1.out" 2>"$E2E_TMP/$1.err"
  CODE=$?
  set -e
  sleep 0.2  # the proxy writes its line as it answers
  REQUESTS=$(tail -n +"$((before + 1))" "$E2E_TMP/requests.log")
  LOG="$HOME_USED/.local/state/com.sonvera.streamrec.converter.installer/$NAME Installer.log"
  [ -f "$LOG" ] || e2e_fail "$1: no log file"
  # Only this run's lines: the HOME may hold an earlier run's log.
  cp "$LOG" "$E2E_TMP/$1.log"
  LOG="$E2E_TMP/$1.log"
  RUN_LINES=$(awk -v start="$(grep -n 'start get feed info' "$LOG" | tail -n 1 | cut -d: -f1)" 'NR >= start' "$LOG")
}
installed_executable() { cat "$HOME_USED/Applications/$NAME.app/Contents/MacOS/$NAME" 2>/dev/null || true; }
has_line() { grep -qF -- "$1" <<<"$RUN_LINES"; }
nothing_downloaded() {
  if grep -q '\.zip' <<<"$REQUESTS"; then e2e_fail "$1: an archive was requested: $(grep '\.zip' <<<"$REQUESTS")"; fi
  if has_line "start download component"; then e2e_fail "$1: a download started"; fi
}

# ---- the archive for this machine (default build, no key) -------------------------------------------
if [ "$(uname -m)" = x86_64 ]; then
  unpublish
  publish primary "$(feed 3.2.0 "" Recorder-3.2.0-arm64-mac.zip Recorder-3.2.0-mac.zip)" unsigned
  install pick "$CLI" pick
  [ "$CODE" = 0 ] || { cat "$E2E_TMP/pick.err" >&2; e2e_fail "the x64 archive did not install (exit code $CODE)"; }
  [ "$(installed_executable)" = "recorder 3.2.0 for x64" ] || e2e_fail "installed: '$(installed_executable)', not the x64 build"
  grep -q 'Recorder-3.2.0-mac.zip' <<<"$REQUESTS" || e2e_fail "the x64 archive was not requested"
  if grep -q 'arm64' <<<"$REQUESTS"; then e2e_fail "the arm64 archive was requested"; fi
  has_line "product archive for this x64 Linux: $ORIGIN/releases/streamrec/Recorder-3.2.0-mac.zip (x64)" ||
    e2e_fail "the choice is not logged"
  e2e_pass "a feed listing the arm64 archive first installs the x64 one and never asks for the other"

  unpublish
  publish primary "$(feed 3.2.0 "" Recorder-3.2.0-arm64-mac.zip)" unsigned
  install arm-only "$CLI" arm-only
  [ "$CODE" = 1 ] || e2e_fail "an arm64-only feed on x86_64 ended with $CODE, not 1"
  [ "$(head -n 1 "$E2E_TMP/arm-only.err")" = "There is no version of this app for this computer's processor" ] ||
    e2e_fail "the error is not the page's message: $(head -n 1 "$E2E_TMP/arm-only.err")"
  has_line "[loftwise::parser][ERROR] no product archive for this machine (x64 Linux): the feed offers arm64" ||
    e2e_fail "no Error line naming the machine and the architectures offered"
  sed -n 2p "$E2E_TMP/arm-only.err" | grep -qxF "cause: no product archive for this machine (x64 Linux): the feed offers arm64" ||
    e2e_fail "the command line does not give the details as the cause: $(cat "$E2E_TMP/arm-only.err")"
  nothing_downloaded "arm64-only feed"
  [ -z "$(installed_executable)" ] || e2e_fail "something was installed from an arm64-only feed"
  e2e_pass "an arm64-only feed on x86_64 fails with nothing downloaded"
else
  echo "note: this machine is $(uname -m), not x86_64; the architecture cases are skipped"
fi

# ---- signed feeds that would replay an old release (a build with a key) --------------------------
APP_ID=$'appId: com.sonvera.streamrec.converter\n'
newer=$(feed 3.2.0 "$APP_ID" Recorder-3.2.0-mac.zip Recorder-3.2.0-arm64-mac.zip)
older=$(feed 1.0.0 "$APP_ID" Recorder-1.0.0-mac.zip Recorder-1.0.0-arm64-mac.zip)
unpublish
publish primary "$newer"
install newer "$SIGNED_CLI" keyed
[ "$CODE" = 0 ] || { cat "$E2E_TMP/newer.err" >&2; e2e_fail "the signed 3.2.0 did not install (exit code $CODE)"; }
INSTALLED=$(installed_executable)
[[ "$INSTALLED" == "recorder 3.2.0 for"* ]] || e2e_fail "3.2.0 is not installed: '$INSTALLED'"
RECORD=$(find "$HOME_USED/.local/share" -name installed-version.json)
[ -n "$RECORD" ] && grep -qF '"version":"3.2.0"' "$RECORD" || e2e_fail "the installed version is not recorded"
e2e_pass "a signed 3.2.0 installs and is recorded"

unpublish
publish primary "$older"
publish alternate "$older"
install older "$SIGNED_CLI" keyed
[ "$CODE" = 1 ] || e2e_fail "a signed older feed ended with $CODE, not 1"
grep -qx "get yml info failure" "$E2E_TMP/older.err" || e2e_fail "the error is not 'get yml info failure': $(cat "$E2E_TMP/older.err")"
has_line "feed $PRIMARY refused: its version 1.0.0 is older than 3.2.0, the installed application's" ||
  e2e_fail "no refusal line for the older primary feed"
has_line "feed $ALTERNATE refused: its version 1.0.0 is older than 3.2.0" || e2e_fail "the alternate was not refused alike"
nothing_downloaded "signed older feed"
[ "$(installed_executable)" = "$INSTALLED" ] || e2e_fail "the newer application changed"
e2e_pass "a signed older feed after a newer install is refused, nothing downloaded, the application left as it was"

rm -rf "$HOME_USED/Applications/$NAME.app"
install older-no-app "$SIGNED_CLI" keyed
[ "$CODE" = 1 ] || e2e_fail "with the application gone, a signed older feed ended with $CODE, not 1"
has_line "feed $PRIMARY refused: its version 1.0.0 is older than 3.2.0, the highest version installed with this installer" ||
  e2e_fail "no refusal by the recorded version"
nothing_downloaded "signed older feed, application gone"
e2e_pass "with the application deleted, the recorded version still refuses the older feed"

# Each remaining case in a fresh HOME: nothing installed, so only the rule at hand refuses.
unpublish
expired=$(feed 3.2.0 "${APP_ID}"$'expires: 2001-01-01T00:00:00Z\n' Recorder-3.2.0-mac.zip Recorder-3.2.0-arm64-mac.zip)
publish primary "$expired"
publish alternate "$expired"
install expired "$SIGNED_CLI" expired
[ "$CODE" = 1 ] || e2e_fail "an expired feed ended with $CODE, not 1"
has_line "feed $PRIMARY refused: it expired at 2001-01-01T00:00:00Z; this computer's clock says $(date -u +%Y)-" ||
  e2e_fail "no refusal line giving the expiry and the clock"
nothing_downloaded "expired feed"
e2e_pass "an expired signed feed is refused with nothing downloaded"

unpublish
foreign=$(feed 3.2.0 $'appId: com.sonvera.othertool\n' Recorder-3.2.0-mac.zip Recorder-3.2.0-arm64-mac.zip)
publish primary "$foreign"
publish alternate "$foreign"
install foreign "$SIGNED_CLI" foreign
[ "$CODE" = 1 ] || e2e_fail "another product's feed ended with $CODE, not 1"
has_line "feed $PRIMARY refused: it is the feed of \"com.sonvera.othertool\", not of \"com.sonvera.streamrec.converter\"" ||
  e2e_fail "no refusal line naming both products"
nothing_downloaded "foreign feed"
e2e_pass "another product's signed feed is refused with nothing downloaded"

unpublish
publish primary "$foreign"
publish alternate "$newer"
install fallback "$SIGNED_CLI" fallback
[ "$CODE" = 0 ] || { cat "$E2E_TMP/fallback.err" >&2; e2e_fail "the alternate feed did not install (exit code $CODE)"; }
has_line "feed $PRIMARY refused: it is the feed of" || e2e_fail "the primary was not refused"
has_line "try to use $ALTERNATE" || e2e_fail "the alternate was not tried"
[[ "$(installed_executable)" == "recorder 3.2.0 for"* ]] || e2e_fail "the alternate's release is not installed"
e2e_pass "a refused primary falls back to the alternate, which passes the same rules"

# A damaged record of the highest version is no missing one: the older feed is refused, and
# the record stays as it was.
RECORD="$E2E_TMP/home-keyed/.local/share/$NAME/installed-version.json"
[ -f "$RECORD" ] || e2e_fail "no record of the installed version at $RECORD"
printf '{"version":"3.2.0 "}' >"$RECORD"
rm -rf "$E2E_TMP/home-keyed/Applications/$NAME.app"
unpublish
publish primary "$older"
publish alternate "$older"
install damaged-record "$SIGNED_CLI" keyed
[ "$CODE" = 1 ] || e2e_fail "with a damaged record, a signed older feed ended with $CODE, not 1"
has_line "feed $PRIMARY refused: the record of the highest version installed with this installer cannot be read" ||
  e2e_fail "no refusal naming the damaged record"
grep -qF "cannot read the record of installed versions" "$LOG" || e2e_fail "the damaged record is not logged with its reason"
nothing_downloaded "damaged record"
[ "$(cat "$RECORD")" = '{"version":"3.2.0 "}' ] || e2e_fail "the damaged record was replaced: $(cat "$RECORD")"
e2e_pass "a damaged version record refuses the older feed and is not lowered"

# Feeds the vendor's release tool never signs: one without appId (any product's), and one that
# names an MD5. Refused before anything is fetched, so a component of another product never
# reaches the user's component folder.
mkdir -p "$E2E_TMP/other-tool"
echo "another product's tool" >"$E2E_TMP/other-tool/tool.txt"
(cd "$E2E_TMP/other-tool" && "$BUILD/bin/7z" a -tzip "$WWW/releases/streamrec/tools.zip" tool.txt >/dev/null)
tool_md5=$(md5sum "$WWW/releases/streamrec/tools.zip" | cut -d' ' -f1)
tool_sha512=$(openssl dgst -sha512 -binary "$WWW/releases/streamrec/tools.zip" | base64 -w0)
tool_size=$(stat -c %s "$WWW/releases/streamrec/tools.zip")
with_tool() {  # with_tool FEED DIGEST
  printf '%s' "${1%componments: \[\]*}"
  printf 'componments:\n  - role: tools\n    version: "9.9"\n    url: tools.zip\n    md5: %s\n    size: %s\n' "$2" "$tool_size"
}
no_app_id=$(with_tool "$(feed 3.2.0 "" Recorder-3.2.0-mac.zip Recorder-3.2.0-arm64-mac.zip)" "$tool_sha512")
md5_feed=$(with_tool "$newer" "$tool_md5")
while IFS='|' read -r case_name text refusal; do
  unpublish
  publish primary "${!text}"
  publish alternate "${!text}"
  install "$case_name" "$SIGNED_CLI" "$case_name"
  [ "$CODE" = 1 ] || e2e_fail "$case_name: ended with $CODE, not 1"
  has_line "feed $PRIMARY refused: $refusal" || e2e_fail "$case_name: no refusal line '$refusal'"
  nothing_downloaded "$case_name"
  [ -z "$(find "$HOME_USED/.local/share" -name tool.txt)" ] || e2e_fail "$case_name: the component was installed"
  [ -z "$(find "$HOME_USED/.local/share" -name componments.json)" ] || e2e_fail "$case_name: the component record was written"
  e2e_pass "$case_name: refused with nothing downloaded or installed"
done <<CASES
signed feed without appId|no_app_id|it names no appId
signed feed naming an MD5|md5_feed|the component tools has no SHA-512 digest
CASES

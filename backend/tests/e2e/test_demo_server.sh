#!/usr/bin/env bash
# The demo server and the demo release as `make demo` uses them: a release made for the
# server's origin, its feed at both feed locations with digests that match the archives, byte
# ranges, the report endpoint and the upload store, the tracking pages, the request log, a
# clean stop on SIGTERM, and archives whose top-level folders are what the installer unpacks.
#
#   test_demo_server.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
SERVER="$BUILD/bin/loftwise-demo-server"
ARCHIVER="$BUILD/bin/7z"
BUILT_RELEASE="$BUILD/demo/www"
[ -x "$SERVER" ] || e2e_fail "no demo server at $SERVER"
[ -x "$ARCHIVER" ] || e2e_fail "no archiver at $ARCHIVER"
[ -d "$BUILT_RELEASE" ] || e2e_fail "no demo release at $BUILT_RELEASE"

E2E_TMP=$(mktemp -d /tmp/loftwise-demo-server.XXXXXX)
trap e2e_cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

PRODUCT_NAME="Sonvera Stream Recorder"
FEED_PATH=/releases/streamrec/latest-mac.yml
ALTERNATE_FEED_PATH=/config/mac/music/streamrec/sonvera/latest-mac.yml

fetch() { curl -sS --noproxy '*' --max-time 20 "$@"; }

# feed_value FEED SECTION KEY: the first value of KEY inside the list SECTION of the feed.
feed_value() {
  awk -v section="$2:" -v key="$3:" '
    /^[^ ]/ { inside = ($1 == section); next }
    inside { sub(/^ *- /, ""); sub(/^ */, "") }
    inside && $1 == key { sub(/^[^:]*: */, ""); gsub(/^"|"$/, ""); print; exit }
  ' "$1"
}

sha512_base64() { printf '%b' "$(sha512sum <"$1" | cut -d' ' -f1 | sed 's/../\\x&/g')" | base64 -w0; }

# ---- the release built with the project --------------------------------------------------
for path in "$FEED_PATH" "$ALTERNATE_FEED_PATH"; do
  [ -f "$BUILT_RELEASE$path" ] || e2e_fail "the built release has no feed at $path"
done
cmp -s "$BUILT_RELEASE$FEED_PATH" "$BUILT_RELEASE$ALTERNATE_FEED_PATH" ||
  e2e_fail "the built release's two feeds differ"
grep -q "url: \"http://127.0.0.1:8765/" "$BUILT_RELEASE$FEED_PATH" ||
  e2e_fail "the built feed does not point at the default origin"
e2e_pass "the built release has the same feed at both locations"

# ---- a server on a free port, then a release for its origin --------------------------------
RELEASE="$E2E_TMP/release"
mkdir -p "$RELEASE/www"
E2E_STDOUT="$E2E_TMP/server.out"
REQUEST_LOG="$E2E_TMP/requests.log"
"$SERVER" --root "$RELEASE/www" --port 0 --log "$REQUEST_LOG" >"$E2E_STDOUT" 2>&1 &
SERVER_PID=$!
e2e_track "$SERVER_PID"
e2e_wait_for "$E2E_STDOUT" "listening on " 10 || e2e_fail "the server did not say it was listening"
ORIGIN=$(sed -n 's/^listening on //p' "$E2E_STDOUT" | head -n 1)
[[ "$ORIGIN" =~ ^http://127\.0\.0\.1:[0-9]+$ ]] || e2e_fail "unexpected origin '$ORIGIN'"
e2e_pass "server listening on $ORIGIN"

bash "$SOURCE/demo/make_release" "$RELEASE" "$ARCHIVER" "$ORIGIN" >/dev/null ||
  e2e_fail "make_release failed for $ORIGIN"
FEED="$E2E_TMP/feed.yml"
fetch -o "$FEED" "$ORIGIN$FEED_PATH" || e2e_fail "cannot fetch the feed"

# Only the origin in the feed differs between origins: the archives are the same bytes.
for archive in "$RELEASE/www/releases/streamrec/"*.{zip,7z}; do
  cmp -s "$archive" "$BUILT_RELEASE/releases/streamrec/$(basename "$archive")" ||
    e2e_fail "$(basename "$archive") differs from the built release's: the release is not deterministic"
done
e2e_pass "the release is the same bytes for another origin"

# ---- the feed: shape and digests, from both locations --------------------------------------
for path in "$FEED_PATH" "$ALTERNATE_FEED_PATH"; do
  fetch -o "$E2E_TMP/feed-copy.yml" "$ORIGIN$path" || e2e_fail "cannot fetch $path"
  cmp -s "$FEED" "$E2E_TMP/feed-copy.yml" || e2e_fail "the feed at $path differs"
done
grep -qx 'version: "3.2.0"' "$FEED" || e2e_fail "no release version in the feed"
grep -qx 'componments:' "$FEED" || e2e_fail "no componments list in the feed"

PRODUCT_URL=$(feed_value "$FEED" files url)
PRODUCT_SHA512=$(feed_value "$FEED" files sha512)
PRODUCT_SIZE=$(feed_value "$FEED" files size)
COMPONENT_ROLE=$(feed_value "$FEED" componments role)
COMPONENT_URL=$(feed_value "$FEED" componments url)
COMPONENT_MD5=$(feed_value "$FEED" componments md5)
COMPONENT_SIZE=$(feed_value "$FEED" componments size)
[ "$COMPONENT_ROLE" = plugins ] || e2e_fail "component role '$COMPONENT_ROLE'"
[ "${#PRODUCT_SHA512}" -eq 88 ] || e2e_fail "sha512 is not 88 characters: '$PRODUCT_SHA512'"
[[ "$COMPONENT_MD5" =~ ^[0-9a-f]{32}$ ]] || e2e_fail "md5 is not 32 lower-case hex digits: '$COMPONENT_MD5'"
for url in "$PRODUCT_URL" "$COMPONENT_URL"; do
  [[ "$url" == "$ORIGIN/"* ]] || e2e_fail "url $url is not on $ORIGIN"
done

# As the installer asks for them: with "?t=" and the version.
PRODUCT_ARCHIVE="$E2E_TMP/product.zip"
COMPONENT_ARCHIVE="$E2E_TMP/plugins.7z"
fetch -f -o "$PRODUCT_ARCHIVE" "$PRODUCT_URL?t=3.2.0" || e2e_fail "cannot download $PRODUCT_URL"
fetch -f -o "$COMPONENT_ARCHIVE" "$COMPONENT_URL?t=1.4.0" || e2e_fail "cannot download $COMPONENT_URL"
[ "$(stat -c %s "$PRODUCT_ARCHIVE")" = "$PRODUCT_SIZE" ] || e2e_fail "product size differs from the feed"
[ "$(stat -c %s "$COMPONENT_ARCHIVE")" = "$COMPONENT_SIZE" ] || e2e_fail "component size differs from the feed"
[ "$(sha512_base64 "$PRODUCT_ARCHIVE")" = "$PRODUCT_SHA512" ] || e2e_fail "product sha512 differs from the feed"
[ "$(md5sum <"$COMPONENT_ARCHIVE" | cut -d' ' -f1)" = "$COMPONENT_MD5" ] || e2e_fail "component md5 differs from the feed"
[ "$PRODUCT_SIZE" -gt 2000000 ] || e2e_fail "the product archive is only $PRODUCT_SIZE bytes"
e2e_pass "feed digests and sizes match the downloads"

# ---- byte ranges ---------------------------------------------------------------------------
last=$((PRODUCT_SIZE - 1))
# range header, first byte, length
while read -r range first length; do
  headers="$E2E_TMP/range-headers"
  status=$(fetch -o "$E2E_TMP/range-body" -D "$headers" -w '%{http_code}' -H "Range: bytes=$range" "$PRODUCT_URL?t=3.2.0")
  [ "$status" = 206 ] || e2e_fail "Range bytes=$range answered $status"
  dd if="$PRODUCT_ARCHIVE" iflag=skip_bytes,count_bytes skip="$first" count="$length" status=none |
    cmp -s - "$E2E_TMP/range-body" ||
    e2e_fail "Range bytes=$range returned the wrong bytes"
  grep -qi "^Content-Range: bytes $first-$((first + length - 1))/$PRODUCT_SIZE" "$headers" ||
    e2e_fail "Range bytes=$range: wrong Content-Range"
done <<RANGES
0-0 0 1
100-65635 100 65536
1000000- 1000000 $((PRODUCT_SIZE - 1000000))
$last-$last $last 1
RANGES
e2e_pass "ranges answer 206 with the right bytes"

# ---- the report endpoint and the upload -----------------------------------------------------
CONFIG_QUERY="appIdentifier=com.sonvera.streamrec.converter.installer&versionNubmer=1.1.3&reqType=getconfig"
answer=$(fetch "$ORIGIN/bugreport/BugReport.php?$CONFIG_QUERY")
[ "$answer" = "{\"version\":2,\"server_url\":\"$ORIGIN/bugreport/upload\"}" ] ||
  e2e_fail "report endpoint answered '$answer'"
status=$(fetch -o /dev/null -w '%{http_code}' "$ORIGIN/bugreport/BugReport.php?appIdentifier=x&reqType=other")
[ "$status" = 400 ] || e2e_fail "a request that is not getconfig answered $status"
e2e_pass "report endpoint hands out $ORIGIN/bugreport/upload"

UPLOAD_URL="$ORIGIN/bugreport/upload"
printf 'line one\nline two\n' | gzip -n >"$E2E_TMP/log.gz"
upload() {  # GUID: posts a report with the installer's parts; prints the status
  fetch -o /dev/null -w '%{http_code}' \
    -F app_id=com.sonvera.streamrec.converter.installer -F "app_detail_name=$PRODUCT_NAME" \
    -F app_version=1.1.3 -F email=noreply@loftwise.invalid -F error_code=9999 -F os_type=mac \
    -F "guid=$1" -F uid=00:00:00:00:00:00 \
    -F "upload1=@$E2E_TMP/log.gz;filename=com.sonvera.streamrec.converter.installer-mac.zip" \
    "$UPLOAD_URL"
}
[ "$(upload first-guid)" = 200 ] || e2e_fail "the first upload was not accepted"
[ "$(upload second-guid)" = 200 ] || e2e_fail "the second upload was not accepted"
REPORTS="$RELEASE/reports"
cmp -s "$E2E_TMP/log.gz" "$REPORTS/1/upload1" || e2e_fail "the uploaded file is not stored as sent"
[ "$(cat "$REPORTS/1/guid")" = first-guid ] || e2e_fail "report 1 does not hold the first upload"
[ "$(cat "$REPORTS/2/guid")" = second-guid ] || e2e_fail "report 2 does not hold the second upload"
[ "$(cat "$REPORTS/1/app_detail_name")" = "$PRODUCT_NAME" ] || e2e_fail "a text part is not stored"
grep -q '"filename": "com.sonvera.streamrec.converter.installer-mac.zip"' "$REPORTS/1/parts.json" ||
  e2e_fail "parts.json lacks the file part's name"
status=$(fetch -o /dev/null -w '%{http_code}' --data 'not=multipart' "$UPLOAD_URL")
[ "$status" = 400 ] || e2e_fail "a form-encoded upload answered $status"
e2e_pass "uploads are stored, one folder each"

# ---- tracking pages and what is not there ----------------------------------------------------
TRACK_PATH="/track/download?state=Downloading&nocache=1700000000000"
page=$(fetch -f "$ORIGIN$TRACK_PATH") || e2e_fail "the tracking page did not answer 200"
[[ "$page" == *"<html>"* ]] || e2e_fail "the tracking page is not HTML: $page"
status=$(fetch -o /dev/null -w '%{http_code}' "$ORIGIN/releases/streamrec/missing.zip")
[ "$status" = 404 ] || e2e_fail "a missing file answered $status"
status=$(fetch --path-as-is -o /dev/null -w '%{http_code}' "$ORIGIN/releases/../../reports/1/guid")
[ "$status" != 200 ] || e2e_fail "a path outside the root was served"
e2e_pass "tracking pages answer 200, missing files 404"

# ---- the request log, on standard output and in the log file ---------------------------------
PRODUCT_PATH=${PRODUCT_URL#"$ORIGIN"}
for line in \
  "GET $FEED_PATH 200" \
  "GET $ALTERNATE_FEED_PATH 200" \
  "GET $PRODUCT_PATH?t=3.2.0 206 range=bytes=100-65635" \
  "GET /bugreport/BugReport.php?$CONFIG_QUERY 200" \
  "POST /bugreport/upload 200" \
  "GET $TRACK_PATH 200" \
  "GET /releases/streamrec/missing.zip 404"; do
  grep -qF -- " $line" "$E2E_STDOUT" || e2e_fail "standard output lacks '$line'"
  grep -qF -- " $line" "$REQUEST_LOG" || e2e_fail "the log file lacks '$line'"
done
e2e_pass "every request is logged"

# ---- a second server cannot take the same port -----------------------------------------------
PORT=${ORIGIN##*:}
if timeout 5 "$SERVER" --root "$RELEASE/www" --port "$PORT" >"$E2E_TMP/second.out" 2>&1; then
  e2e_fail "a second server started on port $PORT"
fi
grep -q "cannot listen" "$E2E_TMP/second.out" || e2e_fail "the second server did not say why it stopped"
e2e_pass "a second server on the same port is refused"

# ---- a clean stop --------------------------------------------------------------------------
kill -TERM "$SERVER_PID"
for waited in $(seq 100); do
  kill -0 "$SERVER_PID" 2>/dev/null || break
  sleep 0.05
done
kill -0 "$SERVER_PID" 2>/dev/null && e2e_fail "the server still runs 5 s after SIGTERM"
wait "$SERVER_PID" && code=0 || code=$?
[ "$code" = 0 ] || e2e_fail "the server ended with code $code after SIGTERM"
grep -q "stopped$" "$REQUEST_LOG" || e2e_fail "the log does not end with the stop"
e2e_pass "SIGTERM stops the server with code 0"

# ---- what the installer unpacks ---------------------------------------------------------------
top_level() { "$ARCHIVER" l -slt "$1" | sed -n 's/^Path = //p' | sed 1d | cut -d/ -f1 | sort -u; }
[ "$(top_level "$PRODUCT_ARCHIVE")" = "$PRODUCT_NAME.app" ] ||
  e2e_fail "the product archive's top level is not '$PRODUCT_NAME.app': $(top_level "$PRODUCT_ARCHIVE")"
[ "$(top_level "$COMPONENT_ARCHIVE")" = plugins ] || e2e_fail "the component's top level is not 'plugins'"
file_count=$("$ARCHIVER" l -slt "$PRODUCT_ARCHIVE" | grep -c '^Folder = -') || true
[ "$file_count" -ge 24 ] || e2e_fail "the application holds only $file_count files"
UNPACKED="$E2E_TMP/Applications"
"$ARCHIVER" x -y "$PRODUCT_ARCHIVE" "-o$UNPACKED" >/dev/null || e2e_fail "7z cannot unpack the product archive"
[ -f "$UNPACKED/$PRODUCT_NAME.app/Contents/Info.plist" ] || e2e_fail "no Contents/Info.plist"
said=$("$UNPACKED/$PRODUCT_NAME.app/Contents/MacOS/$PRODUCT_NAME") || e2e_fail "the application's executable does not run"
[[ "$said" == "$PRODUCT_NAME 3.2.0"* ]] || e2e_fail "the application said '$said'"
e2e_pass "the archives hold '$PRODUCT_NAME.app/' ($file_count files) and 'plugins/'"

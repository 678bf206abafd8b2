#!/usr/bin/env bash
# Builds the demo release that the demo server serves:
#   OUT/releases/streamrec/latest-mac.yml    the feed the built-in branding names
#   OUT/config/mac/music/streamrec/sonvera/latest-mac.yml   the same feed on the configuration server
#   OUT/releases/streamrec/...zip            an application-like archive of a few MB and one extra component
# The feed carries real digests (SHA-512 of the application archive, MD5 of the component).
#
#   scripts/make_demo_release.sh BUILD_DIR OUT_DIR
set -euo pipefail

BUILD=$(cd "$1" && pwd)
OUT=$2
SEVEN_ZIP="$BUILD/bin/7z"
[ -x "$SEVEN_ZIP" ] || { echo "no 7z at $SEVEN_ZIP" >&2; exit 1; }
NAME="Sonvera Stream Recorder"
RELEASE="$OUT/releases/streamrec"
STAGING=$(mktemp -d)
trap 'rm -rf "$STAGING"' EXIT

mkdir -p "$RELEASE" "$OUT/config/mac/music/streamrec/sonvera" "$OUT/track"
APP="$STAGING/$NAME.app/Contents"
mkdir -p "$APP/MacOS" "$APP/Resources"
cat >"$APP/Info.plist" <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleName</key><string>$NAME</string>
  <key>CFBundleIdentifier</key><string>com.sonvera.streamrec.converter</string>
  <key>CFBundleShortVersionString</key><string>2.10</string>
  <key>CFBundleExecutable</key><string>streamrec</string>
</dict></plist>
PLIST
printf '#!/bin/sh\necho "%s 2.10 (demo)"\n' "$NAME" >"$APP/MacOS/streamrec"
chmod +x "$APP/MacOS/streamrec"
# A few MB that do not compress, like a real application's code and pictures.
head -c 4000000 /dev/urandom >"$APP/Resources/recorder.bin"
head -c 1000000 /dev/urandom >"$APP/Resources/artwork.bin"
mkdir -p "$STAGING/codec"
head -c 300000 /dev/urandom >"$STAGING/codec/codec.bin"
echo "demo codec 1.0" >"$STAGING/codec/README"

rm -f "$RELEASE/streamrec-2.10.zip" "$RELEASE/codec-1.0.zip"
"$SEVEN_ZIP" a -tzip "$RELEASE/streamrec-2.10.zip" "$STAGING/$NAME.app" >/dev/null
(cd "$STAGING" && "$SEVEN_ZIP" a -tzip "$RELEASE/codec-1.0.zip" codec >/dev/null)

python3 - "$RELEASE" "$OUT/config/mac/music/streamrec/sonvera/latest-mac.yml" <<'PY'
import base64, hashlib, os, sys
release, alternate = sys.argv[1:3]
app = open(os.path.join(release, "streamrec-2.10.zip"), "rb").read()
codec = open(os.path.join(release, "codec-1.0.zip"), "rb").read()
def feed(prefix):
    return ("version: 2.10\n"
            "files:\n"
            "  - url: %sstreamrec-2.10.zip\n    sha512: %s\n    size: %d\n"
            "componments:\n"
            "  - role: codec\n    version: 1.0\n    url: %scodec-1.0.zip\n    md5: %s\n    size: %d\n"
            % (prefix, base64.b64encode(hashlib.sha512(app).digest()).decode(), len(app),
               prefix, hashlib.md5(codec).hexdigest(), len(codec)))
open(os.path.join(release, "latest-mac.yml"), "w").write(feed(""))
# The configuration server's copy points at the same files, relative to its own location.
open(alternate, "w").write(feed("../../../../../releases/streamrec/"))
PY
echo "demo release in $OUT"

#!/usr/bin/env bash
# scripts/package-macos on a stand-in bundle, with recording stand-ins of the Mac tools
# (codesign, lipo, ditto, xcrun, spctl, uname) first on PATH: what it runs and in which
# order, that it signs nothing when told nothing, that a one-architecture 7z stops it, and
# that no secret reaches its output.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

ROOT=$(cd "$E2E_DIR/../../.." && pwd)
SCRIPT="$ROOT/scripts/package-macos"
E2E_TMP=$(mktemp -d /tmp/loftwise-package-e2e.XXXXXX)
trap 'rm -rf "$E2E_TMP"' EXIT

NAME="Sonvera Stream Recorder Installer"
BUILD="$E2E_TMP/build"
APP="$BUILD/bin/$NAME.app"
mkdir -p "$APP/Contents/MacOS"
echo '<plist/>' >"$APP/Contents/Info.plist"
echo installer >"$APP/Contents/MacOS/$NAME"
echo 7z >"$APP/Contents/MacOS/7z"

# The stand-ins: each records its arguments, one line per call, and succeeds; lipo fails for
# the architecture named in LIPO_MISSING; ditto creates the archive it is asked for.
TOOLS="$E2E_TMP/tools"
CALLS="$E2E_TMP/calls"
mkdir -p "$TOOLS"
for tool in codesign xcrun spctl; do
  printf '#!/bin/sh\necho "%s $*" >>"%s"\n' "$tool" "$CALLS" >"$TOOLS/$tool"
done
printf '#!/bin/sh\necho "lipo $*" >>"%s"\n[ "$3" != "${LIPO_MISSING:-none}" ]\n' "$CALLS" >"$TOOLS/lipo"
printf '#!/bin/sh\necho "ditto $*" >>"%s"\nfor last; do :; done\ntouch "$last"\n' "$CALLS" >"$TOOLS/ditto"
printf '#!/bin/sh\necho Darwin\n' >"$TOOLS/uname"
chmod +x "$TOOLS"/*

run() {  # run <expected exit code> [environment...]; output in $OUTPUT
  rm -f "$CALLS"
  local code=0
  OUTPUT=$(env -u MACOS_SIGNING_IDENTITY -u MACOS_NOTARY_PROFILE -u MACOS_NOTARY_KEY -u MACOS_NOTARY_APPLE_ID \
    PATH="$TOOLS:$PATH" "${@:2}" bash "$SCRIPT" "$BUILD" 2>&1) || code=$?
  [ "$code" = "$1" ] || e2e_fail "exit code $code, expected $1; output: $OUTPUT"
}
calls() { cat "$CALLS" 2>/dev/null || true; }

# ---- nothing given: only says what it would do -----------------------------------------
run 0
[ -z "$(calls)" ] || e2e_fail "a dry run ran: $(calls)"
[ ! -e "$BUILD/package" ] || e2e_fail "a dry run created the package folder"
grep -q "MACOS_SIGNING_IDENTITY is not set" <<<"$OUTPUT" || e2e_fail "no word on the missing identity: $OUTPUT"
inner=$(grep -n "would run: codesign --force .*MacOS/7z" <<<"$OUTPUT" | cut -d: -f1)
outer=$(grep -n "would run: codesign --force .*Installer.app$" <<<"$OUTPUT" | cut -d: -f1)
[ -n "$inner" ] && [ -n "$outer" ] && [ "$inner" -lt "$outer" ] || e2e_fail "the plan does not sign 7z before the bundle: $OUTPUT"
grep -q -- "--options runtime" <<<"$OUTPUT" || e2e_fail "the plan lacks the hardened runtime"
e2e_pass "without an identity it only says what it would do"

# ---- everything given: signs inside out, notarises, staples, packs ------------------------
SECRET="app-specific pass word \$(touch $E2E_TMP/pwned)"
run 0 MACOS_SIGNING_IDENTITY="Developer ID Application: Sonvera (TEAM123456)" MACOS_NOTARY_APPLE_ID=dev@sonvera.example \
  MACOS_NOTARY_TEAM_ID=TEAM123456 MACOS_NOTARY_PASSWORD="$SECRET"
expected_order=(
  "lipo $APP/Contents/MacOS/$NAME -verify_arch arm64"
  "lipo $APP/Contents/MacOS/7z -verify_arch x86_64"
  "codesign --force --timestamp --options runtime --sign Developer ID Application: Sonvera (TEAM123456) $APP/Contents/MacOS/7z"
  "codesign --force --timestamp --options runtime --sign Developer ID Application: Sonvera (TEAM123456) $APP"
  "codesign --verify --strict --deep --verbose=2 $APP"
  "ditto -c -k --keepParent $APP $BUILD/package/$NAME.notarisation.zip"
  "xcrun notarytool submit $BUILD/package/$NAME.notarisation.zip --apple-id dev@sonvera.example --team-id TEAM123456 --password $SECRET --wait"
  "xcrun stapler staple $APP"
  "xcrun stapler validate $APP"
  "spctl --assess --type execute --verbose=2 $APP"
  "ditto -c -k --keepParent $APP $BUILD/package/$NAME.zip"
)
line=0
for wanted in "${expected_order[@]}"; do
  found=$(calls | grep -n -F -x -- "$wanted" | head -1 | cut -d: -f1)
  [ -n "$found" ] || e2e_fail "not run: $wanted; calls: $(calls)"
  [ "$found" -gt "$line" ] || e2e_fail "out of order: $wanted; calls: $(calls)"
  line=$found
done
[ -f "$BUILD/package/$NAME.zip" ] || e2e_fail "no archive"
[ ! -e "$BUILD/package/$NAME.notarisation.zip" ] || e2e_fail "the notarisation upload was left behind"
! grep -q -F "pass word" <<<"$OUTPUT" || e2e_fail "the password reached the output: $OUTPUT"
grep -q -F -- '--password \<MACOS_NOTARY_PASSWORD\>' <<<"$OUTPUT" || e2e_fail "the output does not name the password's variable: $OUTPUT"
[ ! -e "$E2E_TMP/pwned" ] || e2e_fail "the password was run as a command"
e2e_pass "with an identity and credentials it signs inside out, notarises, staples and packs, and shows no secret"

# ---- a signed but not notarised bundle when no credentials are given ------------------------
run 0 MACOS_SIGNING_IDENTITY="Developer ID Application: Sonvera (TEAM123456)"
calls | grep -q "^codesign --force" || e2e_fail "not signed: $(calls)"
! calls | grep -q notarytool || e2e_fail "notarised without credentials: $(calls)"
grep -q "is not notarised" <<<"$OUTPUT" || e2e_fail "no word on the missing notarisation: $OUTPUT"
e2e_pass "without credentials it signs and says it did not notarise"

# ---- refusals: a 7z for one architecture, credentials with a part missing -----------------
run 1 MACOS_SIGNING_IDENTITY="Developer ID Application: Sonvera (TEAM123456)" LIPO_MISSING=x86_64
grep -q "lacks x86_64" <<<"$OUTPUT" || e2e_fail "no word on the missing architecture: $OUTPUT"
! calls | grep -q "^codesign" || e2e_fail "signed a bundle that cannot run everywhere: $(calls)"
run 1 MACOS_SIGNING_IDENTITY="Developer ID Application: Sonvera (TEAM123456)" MACOS_NOTARY_APPLE_ID=dev@sonvera.example \
  MACOS_NOTARY_TEAM_ID=TEAM123456
grep -q "MACOS_NOTARY_PASSWORD is needed" <<<"$OUTPUT" || e2e_fail "no word on the missing password: $OUTPUT"
e2e_pass "a one-architecture 7z and half-given credentials stop it before anything is signed"

#!/usr/bin/env bash
# loftwise-sign as a whole program: keygen (private key file 0600, never replaced, public key
# printed), sign, verify (fails on a changed byte, on another key's signature, accepts either
# of two keys), usage errors; and both directions against OpenSSL's own command line, the
# tool a vendor may sign with instead (`openssl pkeyutl -sign -rawin`).
#
#   test_sign_tool.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
SIGN="$BUILD/bin/loftwise-sign"
[ -x "$SIGN" ] || e2e_fail "no program at $SIGN"
command -v openssl >/dev/null || e2e_fail "no openssl command"
E2E_TMP=$(mktemp -d /tmp/loftwise-sign-e2e.XXXXXX)
trap e2e_cleanup EXIT
cd "$E2E_TMP"

expect_code() {  # expect_code CODE DESCRIPTION COMMAND...
  local expected=$1 description=$2 code
  shift 2
  set +e
  "$@" >"$E2E_TMP/out" 2>"$E2E_TMP/err"
  code=$?
  set -e
  [ "$code" -eq "$expected" ] || { cat "$E2E_TMP/err" >&2; e2e_fail "$description: exit code $code, not $expected"; }
}

# ---- keygen --------------------------------------------------------------------------------
umask 022
expect_code 0 "keygen" "$SIGN" keygen release.key
PUBLIC=$(cat out)
[[ "$PUBLIC" =~ ^[A-Za-z0-9+/]{43}=$ ]] || e2e_fail "keygen printed '$PUBLIC', not Base64 of 32 bytes"
[ "$(stat -c %a release.key)" = 600 ] || e2e_fail "the private key file has mode $(stat -c %a release.key)"
cp release.key release.key.before
expect_code 1 "keygen over an existing file" "$SIGN" keygen release.key
cmp -s release.key release.key.before || e2e_fail "keygen replaced an existing key"
grep -q "already exists" err || e2e_fail "keygen did not say why it refused"
expect_code 0 "public-key" "$SIGN" public-key release.key
[ "$(cat out)" = "$PUBLIC" ] || e2e_fail "public-key differs from what keygen printed"
# OpenSSL reads the file and finds the same public key.
OPENSSL_PUBLIC=$(openssl pkey -in release.key -pubout -outform DER | tail -c 32 | base64 -w0)
[ "$OPENSSL_PUBLIC" = "$PUBLIC" ] || e2e_fail "openssl sees public key $OPENSSL_PUBLIC, keygen printed $PUBLIC"
e2e_pass "keygen: mode 0600, never replaced, public key as OpenSSL sees it"

# The build setting's check takes what keygen prints, one key or two, and stops a mistyped one.
SOURCE=$(cd "$E2E_DIR/../../.." && pwd)
check_setting() { cmake -DKEYS="$1" -DOUTPUT="$E2E_TMP/keys.cpp" -P "$SOURCE/cmake/write_feed_public_keys.cmake" >"$E2E_TMP/cmake.out" 2>&1; }
check_setting "$PUBLIC" || e2e_fail "the build setting refuses the key keygen printed"
grep -qF "\"$PUBLIC\"" "$E2E_TMP/keys.cpp" || e2e_fail "the generated source does not hold the key"
check_setting "$PUBLIC, $PUBLIC" || e2e_fail "the build setting refuses two keys"
for mistyped in "${PUBLIC:1}" "${PUBLIC%=}" "${PUBLIC/=/A}" "$PUBLIC,$PUBLIC,$PUBLIC"; do
  if check_setting "$mistyped"; then e2e_fail "the build setting takes '$mistyped'"; fi
done
e2e_pass "the build setting takes keygen's key and refuses mistyped ones"

# ---- sign and verify -------------------------------------------------------------------------
printf 'version: 1.0\nfiles:\n  - url: app.zip\n    sha512: x\n    size: 1\ncomponments: []\n' >latest-mac.yml
expect_code 0 "sign" "$SIGN" sign --key release.key latest-mac.yml
[ -f latest-mac.yml.sig ] || e2e_fail "sign wrote no latest-mac.yml.sig"
[ "$(base64 -d latest-mac.yml.sig | wc -c)" = 64 ] || e2e_fail "the .sig is not Base64 of 64 bytes"
expect_code 0 "verify" "$SIGN" verify latest-mac.yml "$PUBLIC"
# The key may come from the environment as well.
rm latest-mac.yml.sig
LOFTWISE_SIGNING_KEY=release.key expect_code 0 "sign with LOFTWISE_SIGNING_KEY" "$SIGN" sign latest-mac.yml
expect_code 0 "verify after signing with the environment's key" "$SIGN" verify latest-mac.yml "$PUBLIC"

cp latest-mac.yml original.yml
sed -i 's/version: 1.0/version: 1.1/' latest-mac.yml
cmp -s latest-mac.yml original.yml && e2e_fail "the feed was not changed"
[ "$(cmp -l latest-mac.yml original.yml | wc -l)" = 1 ] || e2e_fail "more than one byte changed"
expect_code 1 "verify of a changed byte" "$SIGN" verify latest-mac.yml "$PUBLIC"
grep -q "does not match" err || e2e_fail "verify did not say the signature does not match"
cp original.yml latest-mac.yml
e2e_pass "sign, verify; verify fails on one changed byte"

# Key rotation: a signature under either of two keys passes, under neither fails.
expect_code 0 "keygen of the next key" "$SIGN" keygen next.key
NEXT=$(cat out)
expect_code 0 "keygen of a stranger's key" "$SIGN" keygen stranger.key
STRANGER=$(cat out)
expect_code 0 "verify with the current key first" "$SIGN" verify latest-mac.yml "$PUBLIC,$NEXT"
expect_code 0 "verify with the next key first" "$SIGN" verify latest-mac.yml "$NEXT $PUBLIC"
expect_code 1 "verify under other keys" "$SIGN" verify latest-mac.yml "$NEXT,$STRANGER"
expect_code 0 "sign with the next key" "$SIGN" sign --key next.key latest-mac.yml
expect_code 0 "verify of the next key's signature" "$SIGN" verify latest-mac.yml "$PUBLIC,$NEXT"
expect_code 1 "verify of the next key's signature under the current key alone" "$SIGN" verify latest-mac.yml "$PUBLIC"
e2e_pass "two keys: either one passes"

# ---- interoperability with OpenSSL ------------------------------------------------------------
openssl pkey -in release.key -pubout -out release.pub.pem 2>/dev/null
"$SIGN" sign --key release.key latest-mac.yml >/dev/null
base64 -d latest-mac.yml.sig >signature.bin
openssl pkeyutl -verify -rawin -pubin -inkey release.pub.pem -in latest-mac.yml -sigfile signature.bin >openssl.out 2>&1 ||
  { cat openssl.out >&2; e2e_fail "openssl does not accept loftwise-sign's signature"; }
sed 's/version: 1.0/version: 1.1/' latest-mac.yml >changed.yml
if openssl pkeyutl -verify -rawin -pubin -inkey release.pub.pem -in changed.yml -sigfile signature.bin >/dev/null 2>&1; then
  e2e_fail "openssl accepts the signature for a changed feed: the check above shows nothing"
fi
# A key made by OpenSSL, a signature made by OpenSSL, checked by loftwise-sign, wrapped the
# way `base64` writes it.
openssl genpkey -algorithm ed25519 -out vendor.key 2>/dev/null
VENDOR_PUBLIC=$(openssl pkey -in vendor.key -pubout -outform DER | tail -c 32 | base64 -w0)
expect_code 0 "public-key of an OpenSSL key" "$SIGN" public-key vendor.key
[ "$(cat out)" = "$VENDOR_PUBLIC" ] || e2e_fail "public-key of an OpenSSL key is $(cat out), not $VENDOR_PUBLIC"
openssl pkeyutl -sign -rawin -inkey vendor.key -in latest-mac.yml -out vendor.bin
base64 vendor.bin >latest-mac.yml.sig
[ "$(wc -l <latest-mac.yml.sig)" = 2 ] || e2e_fail "base64 did not wrap the signature; the test shows nothing"
expect_code 0 "verify of OpenSSL's signature" "$SIGN" verify latest-mac.yml "$VENDOR_PUBLIC"
expect_code 1 "verify of OpenSSL's signature under another key" "$SIGN" verify latest-mac.yml "$PUBLIC"
e2e_pass "OpenSSL accepts loftwise-sign's signatures and keys, and the other way round"

# ---- what goes wrong ----------------------------------------------------------------------------
printf 'not base64!\n' >latest-mac.yml.sig
expect_code 1 "verify of a .sig that is not Base64" "$SIGN" verify latest-mac.yml "$PUBLIC"
grep -q "not Base64" err || e2e_fail "verify did not say the .sig is not Base64"
rm latest-mac.yml.sig
expect_code 1 "verify without a .sig" "$SIGN" verify latest-mac.yml "$PUBLIC"
expect_code 2 "verify with a key that is none" "$SIGN" verify latest-mac.yml "not-a-key"
expect_code 2 "sign without a key" env -u LOFTWISE_SIGNING_KEY "$SIGN" sign latest-mac.yml
expect_code 1 "sign with a file that holds no key" "$SIGN" sign --key latest-mac.yml latest-mac.yml
expect_code 2 "an unknown command" "$SIGN" encrypt latest-mac.yml
expect_code 0 "--help" "$SIGN" --help
grep -q "LOFTWISE_FEED_PUBLIC_KEY" out || e2e_fail "--help does not name the build setting"
e2e_pass "errors: exit codes 1 and 2 with a reason"

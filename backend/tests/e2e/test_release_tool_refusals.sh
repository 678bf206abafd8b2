#!/usr/bin/env bash
# loftwise-release and loftwise-sign as whole programs where a release could be signed that the
# vendor never wrote: renew signs again only a feed whose signature holds (a changed feed, a
# missing .sig, another key's signature are refused; --previous-key carries a change of keys),
# the signing commands refuse a private key that others may read or that is a symbolic link,
# a link at the place of a written file is replaced rather than written through, and a signed
# feed without an expiry is warned about. Every refusal: exit code 1, one line on standard
# error, the release folder as it was.
#
#   test_release_tool_refusals.sh BUILD_DIR
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

BUILD=$(cd "$1" && pwd)
RELEASE_TOOL="$BUILD/bin/loftwise-release"
SIGN="$BUILD/bin/loftwise-sign"
for program in "$RELEASE_TOOL" "$SIGN"; do
  [ -x "$program" ] || e2e_fail "no program at $program"
done
E2E_TMP=$(mktemp -d /tmp/loftwise-release-refusals.XXXXXX)
trap e2e_cleanup EXIT
unset SOURCE_DATE_EPOCH LOFTWISE_SIGNING_KEY
cd "$E2E_TMP"
umask 022

run() {  # run NAME COMMAND...: sets CODE; output in NAME.out and NAME.err
  local name=$1
  shift
  set +e
  "$@" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err"
  CODE=$?
  set -e
}
state() { (cd "$OUT" && find . -print0 | sort -z | xargs -0 stat -c '%n %F' && { cat latest-mac.yml latest-mac.yml.sig 2>/dev/null || true; }) | sha256sum; }
# refused NAME SAYS COMMAND...: exit code 1, one line on standard error holding SAYS, folder as it was.
refused() {
  local name=$1 says=$2 before
  shift 2
  before=$(state)
  run "$name" "$@"
  [ "$CODE" = 1 ] || { cat "$name.err" >&2; e2e_fail "$name: exit code $CODE, not 1"; }
  [ "$(wc -l <"$name.err")" = 1 ] || { cat "$name.err" >&2; e2e_fail "$name: not one line on standard error"; }
  grep -qF -- "$says" "$name.err" || { cat "$name.err" >&2; e2e_fail "$name: the refusal does not say '$says'"; }
  [ "$(state)" = "$before" ] || e2e_fail "$name: the release folder changed"
}

OUT="$E2E_TMP/out"
head -c 5000 /dev/urandom >Recorder-1.0.0.zip
run keygen "$RELEASE_TOOL" keygen release.key
PUBLIC=$(cat keygen.out)
feed() {  # feed VERSION [FLAGS...]
  local version=$1
  shift
  "$RELEASE_TOOL" feed --out "$OUT" --version "$version" --base-url https://cdn.example.org/recorder \
    --product Recorder-1.0.0.zip --app-id com.example.recorder --allow-older "$@"
}

# ---- a signed feed without expiry is warned about, on standard error, with exit code 0 -------
run no-expiry feed 1.0.0 --key release.key
[ "$CODE" = 0 ] || { cat no-expiry.err >&2; e2e_fail "feed --key without --expires-in ended with $CODE"; }
grep -q "warning: --key without --expires-in: this signed feed never expires" no-expiry.err ||
  { cat no-expiry.err >&2; e2e_fail "no warning for a signed feed that never expires"; }
grep -q "never expires" no-expiry.out && e2e_fail "the warning went to standard output"
run with-expiry feed 1.0.0 --key release.key --expires-in 30
[ "$CODE" = 0 ] && ! grep -q "never expires" with-expiry.err || e2e_fail "a feed with an expiry was warned about"
run unsigned feed 1.0.0
[ "$CODE" = 0 ] && ! grep -q "never expires" unsigned.err || e2e_fail "an unsigned feed was warned about"
e2e_pass "feed --key without --expires-in warns on standard error and exits 0"

# ---- renew checks the signature it replaces --------------------------------------------------
run signed feed 1.0.0 --key release.key --expires-in 7
[ "$CODE" = 0 ] || e2e_fail "feed --key ended with $CODE"
cp "$OUT/latest-mac.yml" published.yml
run renew-good "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key release.key
[ "$CODE" = 0 ] || { cat renew-good.err >&2; e2e_fail "renew of a good feed ended with $CODE"; }
"$SIGN" verify "$OUT/latest-mac.yml" "$PUBLIC" >/dev/null || e2e_fail "the renewed feed is not signed"

sed -i 's|https://cdn.example.org/|https://attacker.example/|' "$OUT/latest-mac.yml"
if "$SIGN" verify "$OUT/latest-mac.yml" "$PUBLIC" >/dev/null 2>&1; then e2e_fail "verify accepts the changed feed"; fi
refused renew-changed "does not match" "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key release.key
if "$SIGN" verify "$OUT/latest-mac.yml" "$PUBLIC" >/dev/null 2>&1; then e2e_fail "the changed feed came out signed"; fi
run resign feed 1.0.0 --key release.key --expires-in 7
sed -i 's|sha512: "|sha512: "AAAA|' "$OUT/latest-mac.yml"
refused renew-digest "does not match" "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key release.key
run resign feed 1.0.0 --key release.key --expires-in 7
rm "$OUT/latest-mac.yml.sig"
refused renew-unsigned "has no signature" "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key release.key
e2e_pass "renew refuses a changed feed and a missing signature, and renews a good feed"

# A change of keys: the old public key, as public-key prints it, is named explicitly.
run resign feed 1.0.0 --key release.key --expires-in 7
"$RELEASE_TOOL" public-key release.key >release.pub
run keygen-next "$RELEASE_TOOL" keygen next.key
NEXT=$(cat keygen-next.out)
refused renew-new-key "--previous-key" "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key next.key
run renew-previous "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key next.key --previous-key release.pub
[ "$CODE" = 0 ] || { cat renew-previous.err >&2; e2e_fail "renew with --previous-key ended with $CODE"; }
"$SIGN" verify "$OUT/latest-mac.yml" "$NEXT" >/dev/null || e2e_fail "the renewed feed is not signed with the new key"
run renew-after "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key next.key
[ "$CODE" = 0 ] || { cat renew-after.err >&2; e2e_fail "renew under the new key alone ended with $CODE"; }
e2e_pass "a change of keys renews with --previous-key and is refused without it"

# ---- private keys that others may read, or links, are refused by every command that signs ----
cp release.key loose.key
chmod 644 loose.key
ln -s "$E2E_TMP/release.key" link.key
run resign feed 1.0.0 --key release.key --expires-in 7
for key in loose.key link.key; do
  says="chmod 600 $key"
  [ "$key" = link.key ] && says="symbolic link"
  refused "sign-$key" "$says" "$SIGN" sign --key "$key" "$OUT/latest-mac.yml"
  refused "release-sign-$key" "$says" "$RELEASE_TOOL" sign --key "$key" "$OUT/latest-mac.yml"
  LOFTWISE_SIGNING_KEY=$key refused "sign-environment-$key" "$says" "$SIGN" sign "$OUT/latest-mac.yml"
  refused "feed-$key" "$says" feed 1.0.0 --key "$key" --expires-in 7
  refused "renew-$key" "$says" "$RELEASE_TOOL" renew --out "$OUT" --expires-in 30 --key "$key"
done
chmod 600 loose.key
run sign-0600 "$SIGN" sign --key loose.key "$OUT/latest-mac.yml"
[ "$CODE" = 0 ] || { cat sign-0600.err >&2; e2e_fail "sign with a key of mode 0600 ended with $CODE"; }
e2e_pass "sign, feed and renew refuse a key of mode 0644 and a link, and take a key of mode 0600"

# ---- a link at a written file's place is replaced, not written through ------------------------
for place in latest-mac.yml.sig latest-mac.yml; do
  # The file linked to holds what the place held, so the tools read what they would have.
  cp "$OUT/$place" victim
  cp victim victim.before
  ln -sf "$E2E_TMP/victim" "$OUT/$place"
  if [ "$place" = latest-mac.yml.sig ]; then
    run "link-$place" "$SIGN" sign --key release.key "$OUT/latest-mac.yml"
  else
    run "link-$place" feed 1.0.1 --key release.key --expires-in 7
  fi
  [ "$CODE" = 0 ] || { cat "link-$place.err" >&2; e2e_fail "writing over a link at $place ended with $CODE"; }
  cmp -s victim victim.before || e2e_fail "the file a link at $place pointed at was written"
  [ -f "$OUT/$place" ] && [ ! -L "$OUT/$place" ] || e2e_fail "$place is still a link"
done
# keygen makes its key file new: a link at its name is refused, not followed.
cp victim victim.before
ln -s "$E2E_TMP/victim" planted.key
refused keygen-link "already exists" "$RELEASE_TOOL" keygen planted.key
cmp -s victim victim.before || e2e_fail "keygen wrote through a link"
[ "$(ls -A "$OUT" | sort | tr '\n' ' ')" = "latest-mac.yml latest-mac.yml.sig " ] ||
  e2e_fail "files left beside the release: $(ls -A "$OUT")"
"$SIGN" verify "$OUT/latest-mac.yml" "$PUBLIC" >/dev/null || e2e_fail "the feed written over a link is not signed"
e2e_pass "links at the feed's and the signature's places are replaced, and keygen refuses one; the files they pointed at untouched"

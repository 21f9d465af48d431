#!/usr/bin/env bash
# Signs every UEFI image of a folder for Secure Boot with sbsign (Debian's
# sbsigntool), each signature checked with sbverify against the certificate.
#
#   scripts/sign.sh KEY CERT [IN [OUT]]     (make sign KEY=... CERT=...)
#
# KEY is a PEM private key, CERT its PEM certificate; IN defaults to
# build/efi, OUT to build/signed. A key with a pass phrase takes it from the
# environment variable KEY_PASS (never from the command line, which other
# users can read); the key is decrypted by openssl into a pipe, never into a
# file. The images are signed into a temporary folder beside OUT, which
# replaces OUT only when every image is signed and verified: a failure leaves
# OUT as it was and writes one line, "sign: ...", with exit status 1.
# SBSIGN, SBVERIFY and OPENSSL name other programs to use.
set -uo pipefail

fail() {
  echo "sign: $*" >&2
  exit 1
}

key=${1-}
cert=${2-}
in=${3:-build/efi}
out=${4:-build/signed}
sbsign=${SBSIGN:-sbsign}
sbverify=${SBVERIFY:-sbverify}
openssl=${OPENSSL:-openssl}

[ -n "$key" ] && [ -n "$cert" ] ||
  fail "give the signing key and its certificate: make sign KEY=key.pem CERT=cert.pem [KEY_PASS=pass phrase]"
for tool in "$sbsign" "$sbverify"; do
  command -v "$tool" >/dev/null 2>&1 || fail "$tool not found (install the Debian package sbsigntool)"
done
command -v "$openssl" >/dev/null 2>&1 || fail "$openssl not found (install the Debian package openssl)"
[ -f "$key" ] && [ -r "$key" ] || fail "no key file $key"
[ -f "$cert" ] && [ -r "$cert" ] || fail "no certificate file $cert"
shopt -s nullglob
images=("$in"/*.efi)
[ ${#images[@]} -gt 0 ] || fail "no .efi images in $in (build them first: make efi)"

export DISKSMART_SIGN_PASS="${KEY_PASS-}"
cert_key=$("$openssl" x509 -in "$cert" -noout -pubkey 2>/dev/null) || fail "$cert is not a PEM certificate"
# An empty pass phrase opens only a key that has none; nothing prompts.
key_pub=$("$openssl" pkey -in "$key" -passin env:DISKSMART_SIGN_PASS -pubout 2>/dev/null) ||
  fail "cannot open the key $key: wrong pass phrase (KEY_PASS), or not a PEM private key"
[ "$key_pub" = "$cert_key" ] || fail "the key $key does not belong to the certificate $cert"

parent=$(dirname -- "$out")
mkdir -p -- "$parent" || fail "cannot make $parent"
tmp=$(mktemp -d "$parent/.signing.XXXXXX") || fail "cannot make a temporary folder in $parent"
trap 'rm -rf -- "$tmp" "$tmp.old"' EXIT

for image in "${images[@]}"; do
  name=$(basename -- "$image")
  if ! "$sbsign" --key <("$openssl" pkey -in "$key" -passin env:DISKSMART_SIGN_PASS 2>/dev/null) --cert "$cert" \
      --output "$tmp/$name" "$image" </dev/null >"$tmp/.log" 2>&1; then
    fail "sbsign failed on $name: $(grep -v '^Signing' "$tmp/.log" | head -1)"
  fi
  "$sbverify" --cert "$cert" "$tmp/$name" >/dev/null 2>&1 || fail "the signature of $name does not verify"
done
rm -f -- "$tmp/.log"

# The finished folder takes the old one's place.
if [ -e "$out" ]; then
  mv -- "$out" "$tmp.old" || fail "cannot move the old $out away"
fi
mv -- "$tmp" "$out" || fail "cannot move the signed images to $out"
echo "sign: ${#images[@]} images signed into $out"

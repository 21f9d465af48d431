#!/usr/bin/env bash
# scripts/sign.sh with keys made here: every image signed and verified; each
# failure (no key, a wrong or missing pass phrase, a key of another
# certificate, no sbsign, a signature that does not verify) gives one line
# "sign: ..." and exit status 1, and leaves the output folder as it was.
#
#   sign_test.sh SIGN_SCRIPT IMAGE_DIR
set -uo pipefail
sign=$1
images=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
bad() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Two images of the build are enough to sign.
mkdir "$work/in"
cp "$images/DiskSmartDxe.efi" "$images/DiskSmartProbe.efi" "$work/in/" || exit 1
openssl req -x509 -newkey rsa:2048 -nodes -keyout "$work/plain.key" -out "$work/plain.crt" -days 1 \
  -subj "/CN=DiskSmart sign test" 2>/dev/null || { echo "openssl cannot make a key"; exit 1; }
openssl req -x509 -newkey rsa:2048 -passout pass:right -keyout "$work/locked.key" -out "$work/locked.crt" -days 1 \
  -subj "/CN=DiskSmart sign test, pass phrase" 2>/dev/null || exit 1

# Success: every image signed, verified against its certificate, inputs kept.
expect_signed() {  # label out cert
  local n=0 image
  for image in "$work/in"/*.efi; do
    n=$((n + 1))
    sbverify --cert "$3" "$2/$(basename "$image")" >/dev/null 2>&1 || bad "$1: $(basename "$image") does not verify"
    cmp -s "$image" "$images/$(basename "$image")" || bad "$1: the input $(basename "$image") changed"
  done
  [ "$(ls "$2" | wc -l)" -eq "$n" ] || bad "$1: $2 holds other than the $n images"
  [ -z "$(ls -A "$(dirname "$2")" | grep '^\.signing')" ] || bad "$1: a temporary folder is left"
}

out="$work/out/signed"
msg=$(bash "$sign" "$work/plain.key" "$work/plain.crt" "$work/in" "$out" 2>&1) || bad "plain key: $msg"
[ "$msg" = "sign: 2 images signed into $out" ] || bad "plain key: said '$msg'"
expect_signed "plain key" "$out" "$work/plain.crt"
# Signing again replaces the folder whole.
touch "$out/stale.efi"
KEY_PASS=right bash "$sign" "$work/locked.key" "$work/locked.crt" "$work/in" "$out" >/dev/null 2>&1 ||
  bad "pass phrase key: failed"
expect_signed "pass phrase key" "$out" "$work/locked.crt"

# Failures: (label, expected start of the line, environment..., --, arguments).
fails() {
  local label=$1 want=$2
  shift 2
  local envs=()
  while [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  # A folder that holds a result already, and one that does not exist.
  rm -rf "$work/keep" "$work/none"
  mkdir -p "$work/keep/signed" && echo old >"$work/keep/signed/marker"
  local target
  for target in "$work/keep/signed" "$work/none/signed"; do
    local stdout stderr status
    stdout=$(env -u KEY_PASS "${envs[@]}" bash "$sign" "$@" "$work/in" "$target" 2>"$work/stderr")
    status=$?
    stderr=$(cat "$work/stderr")
    [ "$status" -eq 1 ] || bad "$label: exit status $status"
    [ -z "$stdout" ] || bad "$label: wrote '$stdout' on stdout"
    [ "$(printf '%s\n' "$stderr" | wc -l)" -eq 1 ] || bad "$label: not one line: '$stderr'"
    case "$stderr" in "sign: $want"*) ;; *) bad "$label: said '$stderr', not 'sign: $want...'" ;; esac
    [ -z "$(ls -A "$(dirname "$target")" 2>/dev/null | grep '^\.signing')" ] || bad "$label: a temporary folder is left"
  done
  [ "$(cat "$work/keep/signed/marker" 2>/dev/null)" = old ] && [ "$(ls "$work/keep/signed")" = marker ] ||
    bad "$label: the earlier output was touched"
  [ ! -e "$work/none/signed" ] || bad "$label: output written"
}

fails "no arguments" "give the signing key" -- "" ""
fails "missing key" "no key file" -- "$work/nosuch.key" "$work/plain.crt"
fails "missing certificate" "no certificate file" -- "$work/plain.key" "$work/nosuch.crt"
fails "wrong pass phrase" "cannot open the key" KEY_PASS=wrong -- "$work/locked.key" "$work/locked.crt"
fails "no pass phrase" "cannot open the key" -- "$work/locked.key" "$work/locked.crt"
fails "key of another certificate" "the key" -- "$work/plain.key" "$work/locked.crt"
fails "certificate not PEM" "$work/in/DiskSmartDxe.efi is not a PEM certificate" -- "$work/plain.key" \
  "$work/in/DiskSmartDxe.efi"
fails "no sbsign" "/nonexistent/sbsign not found" SBSIGN=/nonexistent/sbsign -- "$work/plain.key" "$work/plain.crt"
# The second image fails after the first was signed: nothing of it stays.
printf '#!/bin/sh\ncase "$*" in *Probe*) exit 1;; esac\nexec sbverify "$@"\n' >"$work/verify-first-only"
chmod +x "$work/verify-first-only"
fails "signature does not verify" "the signature of DiskSmartProbe.efi does not verify" \
  SBVERIFY="$work/verify-first-only" -- "$work/plain.key" "$work/plain.crt"

if [ "$failures" -ne 0 ]; then
  echo "sign_test: $failures failures"
  exit 1
fi
echo "sign_test: every case passed"

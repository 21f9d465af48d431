#!/usr/bin/env bash
# Builds the UEFI images of both machines (build/efi, build/efi-aa64) and the
# firmware images made with them twice, from two copies of the work tree in
# folders of different names and depths, and checks that they come out bit
# for bit the same and that neither holds the folder it was built in.
#
#   scripts/repro-check.sh        (KEEP=1 keeps the two copies for a look)
#
# The copies hold what git would commit: the tracked files and untracked ones
# that are not ignored, as they are in the work tree now.
set -euo pipefail

root=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
base=$(mktemp -d "${TMPDIR:-/tmp}/disksmart-repro.XXXXXX")
a="$base/a"
b="$base/second-copy/of/the/tree"
cleanup() {
  if [[ "${KEEP:-0}" == 1 ]]; then echo "repro-check: copies kept in $base"; else rm -rf "$base"; fi
}
trap cleanup EXIT

copy_tree() {
  mkdir -p "$1"
  (cd "$root" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [[ -f "$f" || -L "$f" ]] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$1"
}

build() {
  if ! (cd "$1" && cmake --preset efi && cmake --build --preset efi &&
        cmake --preset efi-aa64 && cmake --build --preset efi-aa64 &&
        cmake --build --preset efi --target firmware) >"$1.log" 2>&1; then
    echo "repro-check: the efi build failed in $1:" >&2
    tail -40 "$1.log" >&2
    exit 1
  fi
}

copy_tree "$a"
copy_tree "$b"
build "$a" &
pid_a=$!
build "$b" &
pid_b=$!
status=0
wait "$pid_a" || status=1
wait "$pid_b" || status=1
[[ $status == 0 ]] || exit 1

failed=0
shopt -s nullglob
images=()
for dir in efi efi-aa64; do
  built=("$a"/build/$dir/*.efi)
  if [[ ${#built[@]} == 0 ]]; then
    echo "repro-check: no image was built in build/$dir" >&2
    exit 1
  fi
  images+=("${built[@]}")
done
# The firmware images made from OVMF's and AAVMF's (cmake/efi-firmware.cmake).
firmware=("$a"/build/firmware/*.fd)
if [[ ${#firmware[@]} != 2 ]]; then
  echo "repro-check: not both firmware images were built (${#firmware[@]})" >&2
  exit 1
fi
images+=("${firmware[@]}")
for image in "${images[@]}"; do
  name=${image#"$a"/build/}
  other="$b/build/$name"
  if [[ ! -f "$other" ]]; then
    echo "repro-check: $name built in one copy only" >&2
    failed=1
  elif ! cmp -s "$image" "$other"; then
    echo "repro-check: $name differs between the two builds:" >&2
    cmp -l "$image" "$other" | head -20 >&2 || true
    failed=1
  else
    echo "repro-check: $name identical ($(stat -c %s "$image") bytes, sha256 $(sha256sum "$image" | cut -c1-16))"
  fi
  # Build folders in the image, as ASCII or as UCS-2 (NULs dropped).
  for pair in "$image:$a" "$other:$b"; do
    file=${pair%%:*} dir=${pair#*:}
    [[ -f "$file" ]] || continue
    if tr -d '\000' <"$file" | LC_ALL=C grep -aqF -e "$dir" -e "$root"; then
      echo "repro-check: $file holds a build or source folder path" >&2
      failed=1
    fi
  done
done
exit $failed

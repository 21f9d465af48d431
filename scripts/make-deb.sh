#!/usr/bin/env bash
# make deb: the Debian package of the Linux reader, built out of tree with
# Debian's tools (dpkg-buildpackage, debhelper). os/ is copied into
# build/deb/src/disksmart-report-VERSION with os/debian/ as its debian/, built
# there, and the .deb left as build/deb/disksmart-report_VERSION_all.deb; the
# source tree is not written.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
out=${1:-$root/build/deb}
version=$(dpkg-parsechangelog -l "$root/os/debian/changelog" -S Version)
src=$out/src/disksmart-report-$version

rm -rf "$out/src"
mkdir -p "$src"
cp -r "$root/os/." "$src/"
find "$src" -name __pycache__ -prune -exec rm -rf {} +
# Reproducible file times: the last commit's, else the changelog's.
export SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
                                               dpkg-parsechangelog -l "$root/os/debian/changelog" -S Timestamp)}
rm -f "$out"/disksmart-report_*
(cd "$src" && dpkg-buildpackage -b -us -uc --no-check-builddeps >"$out/build.log" 2>&1) || {
  cat "$out/build.log" >&2
  echo "make-deb: dpkg-buildpackage failed (log: $out/build.log)" >&2
  exit 1
}
# dpkg-buildpackage leaves its files beside the source folder.
mv "$out"/src/disksmart-report_* "$out"/
echo "make-deb: $out/disksmart-report_${version}_all.deb"

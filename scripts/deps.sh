#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when any is
# missing: compilers and linkers for the host and UEFI builds, CMake/Ninja,
# GoogleTest, QEMU with OVMF and AAVMF for the real-firmware tests, Debian's
# kernel and busybox for the cases that boot Linux straight from the firmware,
# Python for the QEMU runner. A machine that has them all is left untouched.
# Further package names given as arguments are checked and installed too;
# --bench adds what `make bench` uses (Google Benchmark, valgrind);
# --kit-check what `make kit-check` uses to build EDK II's tools and a
# platform with the kit (gcc, g++, nasm, uuid-dev; for AARCH64 the cross
# compiler gcc-aarch64-linux-gnu), and to build Debian's edk2 source package
# as its debian/rules does (dpkg-source, the ARM cross compiler, iasl and the
# rest of its Build-Depends that the firmware builds use); --deb what `make deb` and its checks use
# (dpkg-buildpackage, debhelper, lintian, Prometheus's promtool); --debian
# that and what the Debian system cases use (mmdebstrap, the disk's mkfs,
# sgdisk and mtools, Prometheus and its Alertmanager on the host).
set -euo pipefail

extra=()
if [[ "${1:-}" == --bench ]]; then
  shift
  extra=(libbenchmark-dev valgrind)  # make bench: timings, callgrind
elif [[ "${1:-}" == --deb || "${1:-}" == --debian ]]; then
  extra=(dpkg-dev debhelper lintian prometheus)  # make deb: build, lintian, promtool
  if [[ "$1" == --debian ]]; then
    extra+=(mmdebstrap e2fsprogs dosfstools mtools gdisk)  # the Debian disk image
    extra+=(prometheus-alertmanager)  # debian_signs: the alerts routed to a receiver
  fi
  shift
elif [[ "${1:-}" == --kit-check ]]; then
  shift
  extra=(gcc g++ nasm uuid-dev xz-utils gcc-aarch64-linux-gnu  # make kit-check: EDK II's C tools and build
         dpkg-dev gcc-arm-linux-gnueabi acpica-tools bc dosfstools mtools python3-distutils qemu-utils)
                          # and Debian's edk2 built as its debian/rules builds OVMF and AAVMF
fi

packages=(
  clang lld llvm          # compilers, lld-link, llvm-rc / llvm-readobj
  libclang-rt-14-dev      # clang's sanitizer and libFuzzer runtimes
  cmake ninja-build make
  libgtest-dev libgmock-dev
  qemu-system-x86 ovmf    # real-firmware tests: x86-64 (OVMF)
  qemu-system-arm qemu-efi-aarch64  # and AArch64 (AAVMF)
  linux-image-amd64 busybox-static  # the direct kernel boot cases: Debian's kernel, the
                          # test initramfs's shell (scripts/make-initramfs.py)
  liblzma-dev             # tools/fwimage: the LZMA codec of the firmware image
  uefitool-cli            # UEFIExtract checks the firmware image
  python3                 # scripts/qemu-run.py
  python3-pyte            # its screen options: what a terminal shows of the serial console (/usr/bin/python3)
  git                     # scripts/repro-check.sh copies the tracked tree
  sbsigntool openssl      # make sign, the Secure Boot case
  smartmontools           # the shell tool's JSON compared with smartctl's on the same pages (tests/diag)
  "${extra[@]}"
  "$@"
)

installed() {
  [ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" = "install ok installed" ]
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if ! command -v apt-get >/dev/null 2>&1; then
  echo "deps: missing packages: ${missing[*]}; this script installs them with apt-get (Debian), which is not here" >&2
  exit 1
fi

as_root=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "deps: missing packages: ${missing[*]}; run as root or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi

echo "deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
echo "deps: installed ${missing[*]}"

#!/usr/bin/env python3
"""Builds the integration kit in an EDK II platform build, as its guide says,
and checks what the build made.

    kit-check.py --edk2 PATH --kit build/dist/DiskSmart --fwimage TOOL
                 [--work build/kit-check] [--jobs N] [--arch X64|AARCH64]...
                 [--ovmf-code FILE] [--aavmf-code FILE] [--cache DIR] [--no-debian]

PATH is an EDK II tree or a tarball of one (the snapshot
edk2-c5aa7e7d94c0.tar.xz, say). Nothing is written there: the tree is
extracted (or copied) into WORK/edk2-KEY/, KEY a hash of the tarball or of
the tree's file list, and BaseTools' C tools are built there once; a later run
with the same tree takes them as they are, another tree gets a folder of its
own (the other ones are removed).

Then, in a workspace made anew (WORK/ws/): the kit copied in as DiskSmart/,
the platform of tests/kit/edk2/ as DiskSmartKitCheck/ (a DSC with the kit's
INFs in a [Components.X64] and a [Components.AARCH64] section of their own
and a value for the driver's patchable F1 time-out, an FDF that takes the
kit's lines and rule as INTEGRATION.md says, beside a DXE_DRIVER.BINARY rule
of its own, and a C component built from the kit's headers under -Wall
-Wextra -Werror: it must include every kit header and compare every GUID
macro), and `build -a ARCH -t GCC -b RELEASE` for each architecture (both
unless --arch says; X64 first; AARCH64 with Debian's cross compiler,
GCC_AARCH64_PREFIX=aarch64-linux-gnu-). The checks of what each made, with
the kit's [Binaries.ARCH] and [PatchPcd.ARCH] for the architecture:

- the build succeeds and prints no warning; its lines about the kit are shown;
- the volume DXEFV.Fv holds the kit's modules and nothing else, each once: a
  DRIVER file named by the INF's FILE_GUID with the sections DXE_DEPEX (the
  kit's .depex), PE32 (the kit's image, but for each [PatchPcd] value, which
  holds the DSC's value at the INF's offset), UI (the .ui name) and VERSION
  (the INF's VERSION_STRING), its checksums right; each file equal to the
  .ffs file the build left beside the volume;
- each dependency expression, its GUIDs named as the build's Guid.xref names
  them (from MdePkg's and the kit's packages), reads as the INF says;
- UEFIExtract on the lone volume says only that it is not a whole image;
- the .ffs files put into Debian's OVMF image (AARCH64: AAVMF's) by
  tools/fwimage: UEFIExtract has no complaint and finds each driver
  (scripts/check-firmware.py);
- that image boots under QEMU (tests/kit/edk2_boot.args; AARCH64: on
  AAVMF): a failing NVMe drive's warning counts the DSC's 3 s down and the
  boot goes on to the shell, where the C component finds every GUID of the
  package equal to the headers' GUID macros.

Beside that (unless --no-debian), the platforms integrators build: Debian's
edk2 source package (apt-get source with a deb-src list of the check's own,
unpacked and its BaseTools built once per version in
${XDG_CACHE_HOME:-~/.cache}/disksmart/edk2-VERSION/, or --cache), copied for
each build into WORK/debian/NAME/ with the kit as DiskSmart/ and the blocks
of the kit's INTEGRATION.md that follow a `<!-- kit-check: PLATFORM FILE
PLACE -->` comment applied; OVMF_CODE_4M.fd (OvmfPkgIa32X64.dsc), AAVMF_CODE.fd
and the 32-bit ARM AAVMF32_CODE.fd (ArmVirtQemu.dsc) built in parallel as
debian/rules builds them. No warning or error message of a build may name
the kit; UEFIExtract must find the kit's drivers in OVMF's and AAVMF's DXE
volume (check-firmware.py) and none in the ARM image; each of the two boots
(tests/kit/debian_failing.args, debian_healthy.args) with its own variable
store.

Exit status 0 when all holds, 1 otherwise; the last line sums up with what
failed, the EDK II commit, the Debian version and the time each part took.
"""
import argparse
import fcntl
import glob
import hashlib
import itertools
import os
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import uuid

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PLATFORM_SOURCE = os.path.join(ROOT, "tests", "kit", "edk2")
PLATFORM_DIR = "DiskSmartKitCheck"
PLATFORM_DSC = PLATFORM_DIR + "/DiskSmartKitCheck.dsc"
BOOT_CASE = os.path.join(ROOT, "tests", "kit", "edk2_boot.args")
BUILD_DIR = "Build/DiskSmartKitCheck/RELEASE_GCC"
COMPONENT = "DiskSmartKitHeaders.efi"
# Each architecture: the firmware image its files go into (in WORK/, WORK/aa64/
# for AARCH64, beside the component), the runner's machine, and what its
# build needs beyond EDK II's own.
ARCHES = {
    "X64": dict(firmware="OVMF_CODE_4M.kit-edk2.fd", folder="", qemu_arch="x64", env={}),
    "AARCH64": dict(firmware="AAVMF_CODE.kit-edk2.fd", folder="aa64", qemu_arch="aa64",
                    env={"GCC_AARCH64_PREFIX": "aarch64-linux-gnu-"}, compiler="aarch64-linux-gnu-gcc",
                    package="gcc-aarch64-linux-gnu"),
}
KIT = "DiskSmart"
# BaseTools' C tools a platform build of binary modules and a C component
# needs (the Brotli tool's sources are a submodule the snapshot lacks).
C_TOOLS = "GenFfs GenFv GenFw GenSec GenCrc32 LzmaCompress TianoCompress VolInfo VfrCompile EfiRom DevicePath"
LONE_VOLUME_NOTE = "parse: not a single Volume Top File is found, the image may be corrupted"

# Layouts of the PI specification, volume 3.
FFS2_GUID = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3")
FILE_TYPES = {"DXE_DRIVER": 0x07}
SECTIONS = {0x13: "DXE_DEPEX", 0x10: "PE32", 0x15: "UI", 0x14: "VERSION"}
PAD_FILE = 0xF0
DEPEX_OPS = {0x03: "AND", 0x04: "OR", 0x05: "NOT", 0x06: "TRUE", 0x07: "FALSE", 0x08: "END"}
PCD_SIZES = {"UINT8": 1, "UINT16": 2, "UINT32": 4, "UINT64": 8, "BOOLEAN": 1}


class Failure(Exception):
    """A fault after which the part it stopped (its name, for the last line) goes no further."""

    def __init__(self, text, part=None):
        super().__init__(text)
        self.part = part


def say(text):
    print("kit-check: " + text, flush=True)


# --------------------------------------------------------------------------
# EDK II's tree, extracted once and its C tools built once.

def tree_key(path):
    """A hash of the tarball's bytes, or of an extracted tree's file list."""
    h = hashlib.sha256()
    if os.path.isfile(path):
        with open(path, "rb") as f:
            for block in iter(lambda: f.read(1 << 20), b""):
                h.update(block)
    else:
        for base, dirs, files in os.walk(path):
            dirs.sort()
            for name in sorted(files):
                full = os.path.join(base, name)
                st = os.lstat(full)
                h.update(f"{os.path.relpath(full, path)}\0{st.st_size}\0{st.st_mtime_ns}\n".encode())
    return h.hexdigest()[:16]


def find_tree(folder):
    """The folder under `folder` that holds edksetup.sh (the tarball's top folder)."""
    if os.path.isfile(os.path.join(folder, "edksetup.sh")):
        return folder
    entries = [os.path.join(folder, e) for e in os.listdir(folder)]
    trees = [e for e in entries if os.path.isfile(os.path.join(e, "edksetup.sh"))]
    if len(trees) != 1:
        raise Failure(f"no EDK II tree (a folder with edksetup.sh) in {folder}")
    return trees[0]


def clean_env():
    """The environment without the calling make's job server, which EDK II's makes must not see."""
    env = dict(os.environ)
    for name in ("MAKEFLAGS", "MFLAGS", "MAKELEVEL", "MAKEOVERRIDES"):
        env.pop(name, None)
    return env


def prepare_edk2(source, work, jobs):
    """The cached tree with its C tools: (tree, key, seconds, built now)."""
    start = time.monotonic()
    key = tree_key(source)
    cache = os.path.join(work, "edk2-" + key)
    ready = os.path.join(cache, "READY")
    for other in glob.glob(os.path.join(work, "edk2-*")):
        if other != cache:
            shutil.rmtree(other)
    if os.path.isfile(ready):
        with open(ready) as f:
            tree = f.read().strip()
        return tree, key, time.monotonic() - start, False
    shutil.rmtree(cache, ignore_errors=True)
    unpacked = os.path.join(cache, "tree")
    os.makedirs(unpacked)
    if os.path.isfile(source):
        say(f"extracting {source} into {unpacked}")
        if subprocess.call(["tar", "-xf", os.path.abspath(source), "-C", unpacked]) != 0:
            raise Failure(f"could not extract {source}")
    else:
        say(f"copying {source} into {unpacked}")
        shutil.copytree(source, os.path.join(unpacked, "edk2"), symlinks=True)
        # The copy is ours to build in, whatever the tree's own modes.
        for base, dirs, files in os.walk(unpacked):
            for name in dirs + files:
                path = os.path.join(base, name)
                if not os.path.islink(path):
                    os.chmod(path, os.stat(path).st_mode | stat.S_IWUSR)
    tree = find_tree(unpacked)
    say(f"building BaseTools' C tools ({C_TOOLS})")
    log = os.path.join(cache, "tools.log")
    with open(log, "w") as out:
        status = subprocess.call(["make", "-C", os.path.join(tree, "BaseTools", "Source", "C"), f"-j{jobs}",
                                  f"APPLICATIONS={C_TOOLS}"], stdout=out, stderr=subprocess.STDOUT, env=clean_env())
    if status != 0:
        raise Failure(f"BaseTools' C tools did not build (log: {log}):\n" + tail(log))
    with open(ready, "w") as f:
        f.write(tree + "\n")
    return tree, key, time.monotonic() - start, True


def tail(path, lines=30):
    with open(path, errors="replace") as f:
        return "".join(f.readlines()[-lines:])


def edk2_commit(source, tree):
    """The tree's commit: git's when it is a checkout, else the one its tarball is named by."""
    for folder in (source, tree):
        if os.path.exists(os.path.join(folder, ".git")):
            r = subprocess.run(["git", "-C", folder, "rev-parse", "HEAD"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
            if r.returncode == 0:
                return r.stdout.strip()
    m = re.search(r"edk2-([0-9a-f]{7,40})", os.path.basename(os.path.normpath(source)))
    return m.group(1) if m else "unknown"


# --------------------------------------------------------------------------
# The workspace and the build.

def make_workspace(tree, kit, ws):
    shutil.rmtree(ws, ignore_errors=True)
    conf = os.path.join(ws, "Conf")
    os.makedirs(conf)
    for template in glob.glob(os.path.join(tree, "BaseTools", "Conf", "*.template")):
        shutil.copy(template, os.path.join(conf, os.path.basename(template)[:-len(".template")] + ".txt"))
    # INTEGRATION.md, step 1: the kit's folder in the workspace as DiskSmart/.
    shutil.copytree(kit, os.path.join(ws, KIT))
    shutil.copytree(PLATFORM_SOURCE, os.path.join(ws, PLATFORM_DIR))
    # The layout table the project's own header checks use too.
    shutil.copy(os.path.join(ROOT, "tests", "c", "public_layouts.h"), os.path.join(ws, PLATFORM_DIR, "KitHeaders"))


TOOL_LINE = re.compile(r'^("|Trim |cp |rm |mkdir )')


def build(tree, ws, jobs, log, arch="X64"):
    env = clean_env()
    env.update(WORKSPACE=ws, PACKAGES_PATH=f"{ws}:{tree}", EDK_TOOLS_PATH=os.path.join(tree, "BaseTools"),
               CONF_PATH=os.path.join(ws, "Conf"))
    env.update(ARCHES[arch]["env"])
    script = (f'. "{tree}/edksetup.sh" >/dev/null && '
              f'build -p {PLATFORM_DSC} -a {arch} -t GCC -b RELEASE -n {jobs}')
    with open(log, "w") as out:
        status = subprocess.call(["bash", "-c", script], cwd=ws, env=env, stdout=out, stderr=subprocess.STDOUT)
    with open(log, errors="replace") as f:
        lines = [line.rstrip("\n") for line in f]
    # What the build said, without the commands it ran, nor what its "echo"
    # commands print (EDK II's AARCH64 GCC rules echo in place of objcopy).
    echoed = {m.group(1).strip() for m in (re.match(r'^"echo"(.*)$', line) for line in lines) if m}
    said = [line for line in lines if not TOOL_LINE.match(line) and line.strip() not in echoed]
    warnings = [line for line in said if re.search(r"\bwarning\b", line, re.IGNORECASE)]
    errors = [line for line in said if re.search(r"\berror\b", line, re.IGNORECASE) and "(ignored)" not in line]
    # EDK II's GCC rules copy a .pdb that GCC never writes, for every C module.
    noise = re.compile(r"\.pdb'?: No such file|\(ignored\)$")
    about_kit = [line for line in said if line.strip() and not noise.search(line) and
                 (KIT in line or "FV" in line or line in warnings or line in errors)]
    return status, about_kit, warnings, errors


# --------------------------------------------------------------------------
# The kit's own files: INFs, the package, the platform's DSC.

def ini_sections(path):
    sections, current = {}, None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            if line.startswith("[") and line.endswith("]"):
                current = line[1:-1].strip()
                sections.setdefault(current, [])
            elif current is not None:
                sections[current].append(line)
    return sections


def read_module(inf, arch="X64"):
    """A module of the kit, with its files and patch offsets for `arch`."""
    sections = ini_sections(inf)
    defines = dict((k.strip(), v.strip()) for k, v in (l.split("=", 1) for l in sections.get("Defines", [])))
    folder = os.path.dirname(inf)
    binaries = {}
    for line in sections.get(f"Binaries.{arch}", []):
        kind, name = [p.strip() for p in line.split("|")][:2]
        binaries[kind] = os.path.join(folder, name)
    patches = []
    for line in sections.get(f"PatchPcd.{arch}", []):
        name, value, offset = [p.strip() for p in line.split("|")]
        patches.append((name, int(value, 0), int(offset, 0)))
    with open(inf, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"#  Dependency expression \([^)]*\):\n#    (.+)\n", text)
    if not m or set(binaries) != {"PE32", "DXE_DEPEX", "UI"}:
        raise Failure(f"{inf}: no expression comment, or not one PE32, DXE_DEPEX and UI line each in "
                      f"[Binaries.{arch}]")
    with open(binaries["UI"], encoding="utf-8") as f:
        ui = f.read()
    return {"inf": inf, "name": defines["BASE_NAME"], "guid": uuid.UUID(defines["FILE_GUID"]),
            "type": defines["MODULE_TYPE"], "version": defines["VERSION_STRING"], "ui": ui,
            "pe32": binaries["PE32"], "depex": binaries["DXE_DEPEX"], "patches": patches,
            "expression": m.group(1).strip()}


def kit_modules(kit, arch="X64"):
    """The kit's modules in the order of its FDF lines."""
    modules = []
    with open(os.path.join(kit, KIT + ".fdf.inc"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"INF\s+(?:RuleOverride=\S+\s+)?" + KIT + r"/(\S+)$", line.strip())
            if m:
                modules.append(read_module(os.path.join(kit, m.group(1)), arch))
    if not modules:
        raise Failure(f"no INF lines in {kit}/{KIT}.fdf.inc")
    return modules


def pcd_sizes(kit):
    sizes = {}
    for line in ini_sections(os.path.join(kit, KIT + ".dec")).get("PcdsPatchableInModule", []):
        name, _, kind, _ = [p.strip() for p in line.split("|")]
        sizes[name] = PCD_SIZES[kind]
    return sizes


def dsc_values(dsc, arch):
    """The DSC's patchable values for `arch` (its section for every
    architecture, then the architecture's own)."""
    values = {}
    sections = ini_sections(dsc)
    for line in sections.get("PcdsPatchableInModule", []) + sections.get(f"PcdsPatchableInModule.{arch}", []):
        name, value = [p.strip() for p in line.split("|")][:2]
        values[name] = int(value, 0)
    return values


# --------------------------------------------------------------------------
# The volume.

def u24(b, at):
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16


def parse_volume(data, where):
    if len(data) < 0x48 or data[0x28:0x2C] != b"_FVH":
        raise Failure(f"{where}: not a firmware volume")
    length, = struct.unpack_from("<Q", data, 0x20)
    attributes, header_length, _, ext = struct.unpack_from("<IHHH", data, 0x2C)
    if length != len(data):
        raise Failure(f"{where}: volume length {length:#x}, the file has {len(data):#x} bytes")
    if sum(struct.unpack_from(f"<{header_length // 2}H", data)) & 0xFFFF:
        raise Failure(f"{where}: volume header checksum is wrong")
    if uuid.UUID(bytes_le=bytes(data[0x10:0x20])) != FFS2_GUID:
        raise Failure(f"{where}: not an FFSv2 volume")
    erase = 0xFF if attributes & 0x800 else 0x00
    files, at = [], (header_length + 7) & ~7
    while at + 24 <= length and any(b != erase for b in data[at:at + 24]):
        h = data[at:at + 24]
        name = uuid.UUID(bytes_le=bytes(h[:16]))
        size = u24(h, 0x14)
        if h[0x13] & 0x01 or size < 24 or at + size > length:
            raise Failure(f"{where}: file {name} at {at:#x}: a large file or a size outside the volume")
        if (sum(h) - h[0x11] - h[0x17]) & 0xFF:
            raise Failure(f"{where}: file {name}: header checksum is wrong")
        body = data[at + 24:at + size]
        want = (-sum(body)) & 0xFF if h[0x13] & 0x40 else 0xAA
        if h[0x11] != want:
            raise Failure(f"{where}: file {name}: data checksum is wrong")
        state = (~h[0x17] & 0xFF) if erase else h[0x17]
        files.append({"name": name, "type": h[0x12], "attributes": h[0x13], "state": state,
                      "offset": at, "bytes": bytes(data[at:at + size]),
                      # A pad file's data (the extended header) is not sections.
                      "sections": [] if h[0x12] == PAD_FILE else parse_sections(body, name)})
        at = (at + size + 7) & ~7
    if any(b != erase for b in data[min(at, length):]):
        raise Failure(f"{where}: data after the volume's free space at {at:#x}")
    return files


def parse_sections(body, name):
    sections, at = [], 0
    while (at + 3) & ~3 < len(body):
        at = (at + 3) & ~3
        size, kind = u24(body, at), body[at + 3]
        if size < 4 or at + size > len(body):
            raise Failure(f"file {name}: section at {at:#x} has a size outside the file")
        sections.append((kind, bytes(body[at + 4:at + size])))
        at += size
    return sections


def ucs2(text):
    return (text + "\0").encode("utf-16-le")


def read_xref(path):
    """GUID -> name, as the build's Guid.xref gives them."""
    names = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 2:
                try:
                    names[uuid.UUID(parts[0])] = parts[1]
                except ValueError:
                    pass
    return names


def expression_text(depex, names, module):
    """The postfix expression as infix text, each GUID by its name."""
    stack, at = [], 0
    while at < len(depex):
        op = depex[at]
        if op == 0x02:
            guid = uuid.UUID(bytes_le=bytes(depex[at + 1:at + 17]))
            if guid not in names:
                raise Failure(f"{module}: {guid} of its dependency expression is not named in Guid.xref "
                              "(no package the platform reads declares it, or the INF does not list it)")
            stack.append((names[guid], None))
            at += 17
            continue
        word = DEPEX_OPS.get(op)
        if word in ("TRUE", "FALSE"):
            stack.append((word, None))
        elif word == "NOT" and stack:
            text, kind = stack.pop()
            stack.append(("NOT " + (f"({text})" if kind else text), "NOT"))
        elif word in ("AND", "OR") and len(stack) >= 2:
            (b, kb), (a, ka) = stack.pop(), stack.pop()
            wrap = lambda t, k: f"({t})" if k and k != word else t
            stack.append((f"{wrap(a, ka)} {word} {wrap(b, kb)}", word))
        elif word == "END" and at == len(depex) - 1 and len(stack) == 1:
            return stack[0][0]
        else:
            raise Failure(f"{module}: dependency expression byte {op:#x} at {at} is not understood")
        at += 1
    raise Failure(f"{module}: dependency expression without END")


def check_volume(modules, out_dir, ws, kit, arch="X64"):
    """Failures found in the volume the build made, and the .ffs files to use."""
    failures = []
    fv_path = os.path.join(out_dir, "FV", "DXEFV.Fv")
    with open(fv_path, "rb") as f:
        files = parse_volume(f.read(), fv_path)
    names = read_xref(os.path.join(out_dir, "FV", "Guid.xref"))
    values = dsc_values(os.path.join(ws, PLATFORM_DSC), arch)
    sizes = pcd_sizes(kit)
    ffs_files = []
    kit_guids = {m["guid"] for m in modules}
    for f in files:
        if f["type"] != PAD_FILE and f["name"] not in kit_guids:
            failures.append(f"the volume holds a file {f['name']} that is not the kit's")
    for m in modules:
        label = m["name"]
        found = [f for f in files if f["name"] == m["guid"]]
        if len(found) != 1:
            failures.append(f"{label}: {len(found)} files named {m['guid']} in the volume, not 1")
            continue
        f = found[0]
        before = len(failures)
        if f["type"] != FILE_TYPES.get(m["type"]):
            failures.append(f"{label}: file type {f['type']:#x} for MODULE_TYPE {m['type']}")
        if f["state"] & 0xFC != 0x04:  # data valid, nothing after it
            failures.append(f"{label}: file state {f['state']:#x}, not that of a file written in full")
        kinds = [SECTIONS.get(k, f"{k:#x}") for k, _ in f["sections"]]
        if sorted(kinds) != sorted(SECTIONS.values()):
            failures.append(f"{label}: sections {kinds}, not one each of {sorted(SECTIONS.values())}")
        body = {SECTIONS.get(k): b for k, b in f["sections"]}
        with open(m["depex"], "rb") as d:
            depex = d.read()
        if body.get("DXE_DEPEX") != depex:
            failures.append(f"{label}: the DXE_DEPEX section is not {m['depex']}")
        else:
            try:
                text = expression_text(depex, names, label)
                if text != m["expression"]:
                    failures.append(f"{label}: the expression reads '{text}', the INF says '{m['expression']}'")
            except Failure as e:
                failures.append(str(e))
        expected = patched_image(m, values, sizes)
        pe = body.get("PE32", b"")
        if pe != expected:
            differ = [i for i in range(min(len(pe), len(expected))) if pe[i] != expected[i]]
            failures.append(f"{label}: the PE32 section ({len(pe)} bytes) is not the kit's image ({len(expected)} "
                            f"bytes) with the DSC's values at the [PatchPcd] offsets; first difference at "
                            f"{differ[0] if differ else min(len(pe), len(expected)):#x}")
        if body.get("UI") != ucs2(m["ui"]):
            failures.append(f"{label}: the UI section is not '{m['ui']}'")
        if body.get("VERSION") != b"\0\0" + ucs2(m["version"]):
            failures.append(f"{label}: the VERSION section is not '{m['version']}'")
        ffs = os.path.join(out_dir, "FV", "Ffs", f"{str(m['guid']).upper()}{m['name']}", f"{str(m['guid']).upper()}.ffs")
        if not os.path.isfile(ffs):
            failures.append(f"{label}: no {ffs}")
        else:
            with open(ffs, "rb") as g:
                made = bytearray(g.read())
            in_volume = bytearray(f["bytes"])
            made[0x17] = in_volume[0x17] = 0  # the state, which the volume writes under its polarity
            if made != in_volume:
                failures.append(f"{label}: {ffs} differs from the file in the volume")
        if len(failures) == before:
            patched = ", ".join(f"{n.split('.')[-1]} = {values.get(n, d)} at {o:#x}" for n, d, o in m["patches"])
            say(f"{arch} {label} {str(m['guid']).upper()}: DXE driver at {f['offset']:#x}, {m['expression']}, "
                f"PE32 = kit's image{' but ' + patched if patched else ''}, UI '{m['ui']}', version {m['version']}")
        # The expected image, for check-firmware.py.
        image = os.path.join(os.path.dirname(ws), "expected", arch, m["name"] + ".efi")
        os.makedirs(os.path.dirname(image), exist_ok=True)
        with open(image, "wb") as g:
            g.write(expected)
        ffs_files.append((m, ffs, image))
    return failures, ffs_files, fv_path


def patched_image(module, values, sizes):
    """The kit's image of the module with the platform's value at each [PatchPcd] offset."""
    with open(module["pe32"], "rb") as p:
        image = bytearray(p.read())
    for name, default, offset in module["patches"]:
        value = values.get(name, default)
        image[offset:offset + sizes[name]] = value.to_bytes(sizes[name], "little")
    return image


def component_covers_kit(kit):
    """The component includes every kit header (but those another kit header
    includes) and compares every GUID macro the headers define."""
    folder = os.path.join(kit, "Include", "Protocol")
    headers = {name: open(os.path.join(folder, name), encoding="utf-8").read()
               for name in sorted(os.listdir(folder)) if name.endswith(".h")}
    included = {inc for text in headers.values() for inc in re.findall(r'#include\s+"([^"]+)"', text)}
    source_path = os.path.join(PLATFORM_SOURCE, "KitHeaders", "KitHeaders.c")
    with open(source_path, encoding="utf-8") as f:
        source = f.read()
    failures = []
    for name, text in headers.items():
        if name not in included and f"#include <Protocol/{name}>" not in source:
            failures.append(f"{source_path} does not include <Protocol/{name}>")
        for macro in re.findall(r"#define\s+(\w+_GUID)\b", text):
            if not re.search(r"\b" + macro + r"\b", source):
                failures.append(f"{source_path} does not compare {macro} ({name}) with the package's GUID")
    return failures


def uefiextract_lone_volume(fv_path):
    """UEFIExtract on the volume alone: only the note that it is not a whole image."""
    with tempfile.TemporaryDirectory(prefix="disksmart-kit-") as tmp:
        copy = os.path.join(tmp, "DXEFV.Fv")
        shutil.copy(fv_path, copy)
        r = subprocess.run(["UEFIExtract", copy, "report"], cwd=tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace")
        lines = [l for l in r.stdout.splitlines() if l.strip()]
        if r.returncode != 0 or lines != [LONE_VOLUME_NOTE]:
            return [f"UEFIExtract on DXEFV.Fv: exit {r.returncode}, output {lines}, expected only '{LONE_VOLUME_NOTE}'"]
    return []


# --------------------------------------------------------------------------
# Debian's own platforms: its edk2 source package, the guide's lines applied,
# built as its debian/rules builds OVMF_CODE_4M.fd, AAVMF_CODE.fd and the
# 32-bit ARM AAVMF32_CODE.fd.

# A block of the guide the check applies: the comment names the platform,
# the file (from the tree's root) and the place, `end` (the file's end) or
# `in [SECTION]` (after that section's last line that is not a comment).
GUIDE_BLOCK = re.compile(r"^<!-- kit-check: (\S+) (\S+) (end|in \[[^\]\n]+\]) -->\n```[^\n]*\n(.*?)^```$", re.M | re.S)
SOURCE_PACKAGE = "edk2"
# Each build: the guide's platform, how debian/rules builds it (a target of
# its own, or its recipe's build command for the one image that has no
# target), the images it leaves, as debian/rules names them, and what is
# checked: the kit's architecture (None: the kit must not be in the image).
OVMF_4M_RULE = ("kit-check-ovmf-4m: debian/setup-build-stamp\n"
                "\tset -e; . ./edksetup.sh; build -a IA32 -a X64 -t $(EDK2_TOOLCHAIN) "
                "-p OvmfPkg/OvmfPkgIa32X64.dsc $(OVMF_4M_FLAGS) -b $(BUILD_TYPE)\n")
DEBIAN_BUILDS = {
    "OVMF": dict(platform="ovmf", rules=["--eval", OVMF_4M_RULE, "kit-check-ovmf-4m"],
                 images={"OVMF_CODE_4M.fd": "$(OVMF3264_BUILD_DIR)/FV/OVMF_CODE.fd",
                         "OVMF_VARS_4M.fd": "$(OVMF3264_BUILD_DIR)/FV/OVMF_VARS.fd"},
                 arch="X64", qemu_arch="x64"),
    "AAVMF": dict(platform="armvirt",
                  rules=["build-qemu-efi", "EDK2_ARCH_DIR=AArch64", "EDK2_HOST_ARCH=AARCH64", "FW_NAME=AAVMF"],
                  images={"AAVMF_CODE.fd": "$(AAVMF_CODE)", "AAVMF_VARS.fd": "$(AAVMF_VARS)"},
                  arch="AARCH64", qemu_arch="aa64"),
    "ARM": dict(platform="armvirt",
                rules=["build-qemu-efi", "EDK2_ARCH_DIR=Arm", "EDK2_HOST_ARCH=ARM", "FW_NAME=AAVMF32"],
                images={"AAVMF32_CODE.fd": "$(AAVMF32_BUILD_DIR)/FV/AAVMF32_CODE.fd"},
                arch=None),
}
# What debian/rules builds first: BaseTools (its stamp) and the LTO stubs of
# the ARM builds; done once in the cached tree.
RULES_PREPARE = ["debian/setup-build-stamp", "ArmPkg/Library/GccLto/liblto-aarch64.a",
                 "ArmPkg/Library/GccLto/liblto-arm.a"]
# The F1 time-out the guide's blocks set, which the failing case counts down.
F1_TIMEOUT = "gDiskSmartTokenSpaceGuid.PcdDiskSmartF1Timeout"
DEBIAN_BOOT_F1_TIMEOUT = 3
DEBIAN_BOOTS = [("failing", os.path.join(ROOT, "tests", "kit", "debian_failing.args")),
                ("healthy", os.path.join(ROOT, "tests", "kit", "debian_healthy.args"))]
# A message of the build (EDK II's `error F001:`, `warning:` of its tools or
# the compilers and linkers), not a command line that merely holds the word,
# which names the kit: its folder, modules, token space or PCDs.
WARNING_OR_ERROR = re.compile(r"\b(warning|error)( [A-Z]?[0-9]+)?:", re.IGNORECASE)
KIT_LINE = re.compile(r"DiskSmart")


def guide_blocks(guide):
    """{platform: [(file, place, lines)]} of the guide's marked blocks."""
    with open(guide, encoding="utf-8") as f:
        text = f.read()
    blocks = {}
    for platform, path, place, body in GUIDE_BLOCK.findall(text):
        blocks.setdefault(platform, []).append((path, place, body.rstrip("\n").split("\n")))
    return blocks


def apply_block(tree, path, place, lines):
    """The guide's lines put into the tree's file where the guide says. The
    file is written anew (the cached tree's copy shares nothing with it)."""
    full = os.path.join(tree, path)
    if not os.path.isfile(full):
        raise Failure(f"the guide names {path}, which the tree does not have")
    with open(full, encoding="utf-8", errors="surrogateescape", newline="") as f:
        text = f.read()
    newline = "\r\n" if "\r\n" in text else "\n"
    old = text.split(newline)
    if old and old[-1] == "":
        old.pop()
    if place == "end":
        at = len(old)
    else:
        header = place[len("in "):]
        starts = [i for i, line in enumerate(old) if line.strip() == header]
        if len(starts) != 1:
            raise Failure(f"{path}: {len(starts)} lines {header}, not one, for the guide's block")
        after = [i for i in range(starts[0] + 1, len(old)) if old[i].lstrip().startswith("[")]
        at = after[0] if after else len(old)
        while at > starts[0] + 1 and (not old[at - 1].strip() or old[at - 1].lstrip().startswith("#")):
            at -= 1
    new = old[:at] + [""] + lines + ([""] if at < len(old) else []) + old[at:]
    os.unlink(full)
    with open(full, "w", encoding="utf-8", errors="surrogateescape", newline="") as f:
        f.write(newline.join(new) + newline)


def guide_values(blocks):
    """The patchable values the guide's DSC blocks set: {PCD name: value}."""
    values = {}
    for _, _, lines in blocks:
        for line in lines:
            m = re.match(r"\s*(gDiskSmartTokenSpaceGuid\.\w+)\|(\S+)", line)
            if m:
                values[m.group(1)] = int(m.group(2), 0)
    return values


def cache_root():
    base = os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache")
    return os.path.join(base, "disksmart")


def deb_src_lines():
    """deb-src lines for the archives the system's own apt lists name (deb
    lines, one-line or deb822), or Debian 12's when it names none."""
    entries = []
    for path in glob.glob("/etc/apt/sources.list") + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        with open(path, errors="replace") as f:
            for line in f:
                parts = re.sub(r"\[[^\]]*\]", "", line.split("#", 1)[0]).split()
                if len(parts) >= 4 and parts[0] == "deb":
                    entries.append((parts[1], parts[2], parts[3:]))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, errors="replace") as f:
            for stanza in re.split(r"\n\s*\n", f.read()):
                fields = {}
                for line in stanza.splitlines():
                    m = re.match(r"^([A-Za-z-]+):\s*(.*)$", line)
                    if m and not line.startswith("#"):
                        fields[m.group(1).lower()] = m.group(2).split()
                if "deb" in fields.get("types", []) and fields.get("enabled", ["yes"]) != ["no"]:
                    for uri in fields.get("uris", []):
                        for suite in fields.get("suites", []):
                            entries.append((uri, suite, fields.get("components", ["main"])))
    entries = [e for e in entries if "main" in e[2] and re.search(r"debian", e[0])]
    if not entries:
        entries = [("http://deb.debian.org/debian", "bookworm", ["main"]),
                   ("http://deb.debian.org/debian", "bookworm-updates", ["main"]),
                   ("http://deb.debian.org/debian-security", "bookworm-security", ["main"])]
    keyring = "/usr/share/keyrings/debian-archive-keyring.gpg"
    option = f"[signed-by={keyring}] " if os.path.isfile(keyring) else ""
    return [f"deb-src {option}{uri} {suite} main" for uri, suite in dict.fromkeys((u, s) for u, s, _ in entries)]


def apt_options(apt):
    """apt's options for a deb-src list, package lists and cache of the check's own."""
    return ["-o", f"Dir::Etc::sourcelist={apt}/sources.list", "-o", "Dir::Etc::sourceparts=-",
            "-o", f"Dir::State::Lists={apt}/lists", "-o", f"Dir::Cache={apt}/cache",
            "-o", "APT::Sandbox::User=" + ("root" if os.getuid() == 0 else os.environ.get("USER", "root"))]


def run_logged(command, log, cwd=None, env=None):
    with open(log, "a") as out:
        out.write("$ " + " ".join(command) + "\n")
        out.flush()
        return subprocess.call(command, cwd=cwd, env=env or clean_env(), stdout=out, stderr=subprocess.STDOUT)


def debian_source(cache):
    """Debian's edk2 source package, unpacked and its BaseTools built as
    debian/rules builds them, in CACHE/edk2-VERSION/tree (made once per
    version; other clones of this machine take it as it is): (tree, version,
    seconds, made now)."""
    start = time.monotonic()
    apt = os.path.join(cache, "apt")
    for folder in ("lists/partial", "cache/archives/partial"):
        os.makedirs(os.path.join(apt, folder), exist_ok=True)
    with open(os.path.join(apt, "sources.list"), "w") as f:
        f.write("\n".join(deb_src_lines()) + "\n")
    log = os.path.join(apt, "apt.log")
    with open(log, "w"):
        pass
    options = apt_options(apt)
    version = None
    if run_logged(["apt-get", *options, "-q", "update"], log) == 0:
        r = subprocess.run(["apt-get", *options, "source", "--print-uris", SOURCE_PACKAGE], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
        m = re.search(r"\s" + SOURCE_PACKAGE + r"_([^\s/]+)\.dsc\s", r.stdout)
        version = m.group(1) if m else None
    ready = sorted(glob.glob(os.path.join(cache, f"{SOURCE_PACKAGE}-*", "READY")))
    if version is None:
        if not ready:
            raise Failure(f"Debian's {SOURCE_PACKAGE} source package: no version from Debian's archive "
                          f"(log: {log}), none cached in {cache}")
        version = os.path.basename(os.path.dirname(ready[-1]))[len(SOURCE_PACKAGE) + 1:]
        say(f"Debian's archive did not answer (log: {log}); taking the cached {SOURCE_PACKAGE} {version}")
    folder = os.path.join(cache, f"{SOURCE_PACKAGE}-{version}")
    tree = os.path.join(folder, "tree")
    if os.path.isfile(os.path.join(folder, "READY")):
        return tree, version, time.monotonic() - start, False
    shutil.rmtree(folder, ignore_errors=True)
    src = os.path.join(folder, "src")
    os.makedirs(src)
    log = os.path.join(folder, "prepare.log")
    say(f"fetching Debian's {SOURCE_PACKAGE} {version} source package into {folder} (once per version)")
    if run_logged(["apt-get", *options, "-q", "source", "--download-only", f"{SOURCE_PACKAGE}={version}"],
                  log, cwd=src) != 0:
        raise Failure(f"apt-get source {SOURCE_PACKAGE}={version} failed (log: {log}):\n" + tail(log))
    dsc = glob.glob(os.path.join(src, "*.dsc"))
    if len(dsc) != 1 or run_logged(["dpkg-source", "-x", dsc[0], tree], log) != 0:
        raise Failure(f"dpkg-source -x of {SOURCE_PACKAGE} {version} failed (log: {log}):\n" + tail(log))
    say("building its BaseTools as debian/rules does (" + " ".join(RULES_PREPARE) + ")")
    if run_logged(["make", "-f", "debian/rules", *RULES_PREPARE], log, cwd=tree) != 0:
        raise Failure(f"debian/rules {' '.join(RULES_PREPARE)} failed (log: {log}):\n" + tail(log))
    # edksetup.sh's record of this tree's absolute paths: each copy writes its own.
    if os.path.exists(os.path.join(tree, "Conf", "BuildEnv.sh")):
        os.remove(os.path.join(tree, "Conf", "BuildEnv.sh"))
    with open(os.path.join(folder, "READY"), "w") as f:
        f.write(version + "\n")
    # Older versions' trees are of no further use.
    for other in glob.glob(os.path.join(cache, f"{SOURCE_PACKAGE}-*")):
        if other != folder and os.path.isdir(other):
            shutil.rmtree(other, ignore_errors=True)
    return tree, version, time.monotonic() - start, True


def rules_value(tree, expression):
    """A make expression of debian/rules, as its recipes see it."""
    r = subprocess.run(["make", "-s", "-f", "debian/rules", "--eval",
                        f"kit-check-print: ; @echo '{expression}'", "kit-check-print"],
                       cwd=tree, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=clean_env())
    if r.returncode != 0:
        raise Failure(f"debian/rules: could not read {expression}: {r.stderr.strip()}")
    return r.stdout.strip()


class DebianBuild:
    """One of Debian's images built from a copy of the cached tree with the
    guide's lines of its platform."""

    def __init__(self, name, tree, work, kit, blocks):
        self.name, self.recipe = name, DEBIAN_BUILDS[name]
        self.copy = os.path.join(work, "debian", name.lower())
        self.log = os.path.join(work, "debian", f"build-{name.lower()}.log")
        self.blocks = blocks[self.recipe["platform"]]
        shutil.rmtree(self.copy, ignore_errors=True)
        os.makedirs(os.path.dirname(self.copy), exist_ok=True)
        if subprocess.call(["cp", "-a", tree, self.copy]) != 0:
            raise Failure(f"could not copy {tree} to {self.copy}")
        # edksetup.sh writes Conf/BuildEnv.sh with the tree's absolute path:
        # the copy's own is written anew, so the build uses the copy's BaseTools.
        # (The cached tree has none; one made by an earlier check may.)
        build_env = os.path.join(self.copy, "Conf", "BuildEnv.sh")
        if os.path.exists(build_env):
            os.remove(build_env)
        # The guide's step 1: the kit's folder in the workspace (the tree's root).
        shutil.copytree(kit, os.path.join(self.copy, KIT))
        for path, place, lines in self.blocks:
            apply_block(self.copy, path, place, lines)
        # The target as the log names it: the --eval rule by its name.
        self.target = " ".join(a for a in self.recipe["rules"] if "\n" not in a and a != "--eval")
        with open(self.log, "w") as out:
            out.write(f"$ make -f debian/rules {self.target}\n")
        self.start = time.monotonic()
        self.out = open(self.log, "a")
        self.process = subprocess.Popen(["make", "-f", "debian/rules", *self.recipe["rules"]], cwd=self.copy,
                                        env=clean_env(), stdout=self.out, stderr=subprocess.STDOUT)
        self.seconds = None

    def wait(self):
        status = self.process.wait()
        self.out.close()
        self.seconds = time.monotonic() - self.start
        return status


def build_lines(log):
    with open(log, errors="replace") as f:
        lines = [line.rstrip("\n") for line in f]
    # Each message with the indented lines that continue it (EDK II's PCD
    # warnings name the PCD on the next line).
    messages = []
    for i, line in enumerate(lines):
        if WARNING_OR_ERROR.search(line):
            rest = itertools.takewhile(lambda l: l[:1] in ("\t", " ") and l.strip(), lines[i + 1:i + 8])
            messages.append(" ".join([line.strip()] + [l.strip() for l in rest]))
    kit_faults = [m for m in messages if KIT_LINE.search(m)]
    space = []
    for i, line in enumerate(lines):
        if line.startswith("FV Space Information"):
            space = [l for l in lines[i + 1:i + 12] if re.match(r"^\S+ \[\d+%Full\]", l)]
    return kit_faults, space


def uefiextract_report(image):
    """UEFIExtract's complaints (but the no-Volume-Top-File line of an ARM
    image) and its report of the image."""
    with tempfile.TemporaryDirectory(prefix="disksmart-kit-") as tmp:
        copy = os.path.join(tmp, os.path.basename(image))
        shutil.copy(image, copy)
        r = subprocess.run(["UEFIExtract", copy, "report"], cwd=tmp, stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, text=True, errors="replace")
        said = [l for l in r.stdout.splitlines() if l.strip() and l != LONE_VOLUME_NOTE]
        report = os.path.join(tmp, os.path.basename(image) + ".report.txt")
        text = open(report, errors="replace").read() if os.path.isfile(report) else ""
    return r.returncode, said, text


def check_debian_build(b, kit, sizes, work):
    """Failures of one finished build: its log, its image."""
    failures = []
    recipe = b.recipe
    kit_faults, space = build_lines(b.log)
    failures += [(f"Debian {b.name} build", f"a line naming the kit: {l[:400]}") for l in kit_faults]
    for line in space:
        print("    " + line)
    images = {}
    for name, where in recipe["images"].items():
        path = os.path.join(b.copy, rules_value(b.copy, where))
        if not os.path.isfile(path):
            raise Failure(f"Debian {b.name}: the build left no {path}")
        images[name] = os.path.join(work, "debian", name)
        shutil.copy(path, images[name])
    code = images[next(n for n in images if "_CODE" in n)]
    if recipe["arch"] is None:
        # The kit has no image for this architecture: the build is as before.
        status, said, report = uefiextract_report(code)
        guids = [str(m["guid"]).upper() for m in kit_modules(kit, "AARCH64")]
        there = [g for g in guids if g in report.upper()]
        if status != 0 or said or "DXE driver" not in report or there:
            failures.append((f"Debian {b.name} image", f"UEFIExtract on {code}: exit {status}, said {said}, "
                             f"kit files in it: {there or 'none'}"))
        else:
            say(f"Debian {b.name}: {os.path.basename(code)} built, UEFIExtract has no complaint, "
                "no file of the kit in it")
        return failures, None
    values = guide_values(b.blocks)
    if values.get(F1_TIMEOUT) != DEBIAN_BOOT_F1_TIMEOUT:
        failures.append((f"Debian {b.name} image", f"the guide's blocks set {F1_TIMEOUT} to {values.get(F1_TIMEOUT)}; "
                         f"tests/kit/debian_failing.args counts {DEBIAN_BOOT_F1_TIMEOUT} s down"))
    check = [sys.executable, os.path.join(ROOT, "scripts", "check-firmware.py"), code, "--arch", recipe["qemu_arch"]]
    for m in kit_modules(kit, recipe["arch"]):
        expected = os.path.join(work, "debian", "expected", recipe["arch"], m["name"] + ".efi")
        os.makedirs(os.path.dirname(expected), exist_ok=True)
        with open(expected, "wb") as f:
            f.write(patched_image(m, values, sizes))
        check += ["--file", str(m["guid"]).upper(), m["name"], m["depex"], expected]
    if subprocess.call(check) != 0:
        failures.append((f"Debian {b.name} image", f"check-firmware.py {code}: the kit's drivers in its DXE volume"))
        return failures, None
    vars_ = images[next(n for n in images if "_VARS" in n)]
    return failures, (code, vars_)


def start_boot(name, case, args_file, qemu_arch, code, vars_, work):
    """One boot case of an image through the QEMU runner, started."""
    label = f"kit_debian_{name.lower()}_{case}"
    return subprocess.Popen([sys.executable, os.path.join(ROOT, "scripts", "qemu-run.py"), "--name", label,
                             "--arch", qemu_arch, "--image-dir", os.path.dirname(code),
                             "--log", os.path.join(work, "qemu", label + ".log"), "@" + args_file,
                             "--firmware", os.path.basename(code), "--ovmf-vars", vars_])


def check_debian(builds, kit, work, times):
    """The builds waited for, their logs and images checked, each image with
    the kit booted with a failing and with healthy drives."""
    failures = []
    sizes = pcd_sizes(kit)
    bootable = []
    try:
        for b in builds:
            status = b.wait()
            times.append(f"Debian {b.name} build {b.seconds:.1f} s")
            say(f"Debian {b.name}: make -f debian/rules {b.target} in {b.copy} (log: {b.log}), exit {status}")
            if status != 0:
                # The messages that name the kit first: what the guide's lines did.
                kit_faults, _ = build_lines(b.log)
                failures.append((f"Debian {b.name} build", f"exit {status}:\n" +
                                 ("\n".join(kit_faults) if kit_faults else tail(b.log))))
                continue
            t = time.monotonic()
            try:
                found, image = check_debian_build(b, kit, sizes, work)
            except Failure as e:
                found, image = [(f"Debian {b.name} image", str(e))], None
            failures += found
            times.append(f"Debian {b.name} checks {time.monotonic() - t:.1f} s")
            if image:
                bootable.append((b.name, b.recipe["qemu_arch"]) + image)
    finally:
        # A fault of the check itself leaves no build running.
        for b in builds:
            if b.process.poll() is None:
                b.process.kill()
                b.process.wait()
    t = time.monotonic()
    runs = [(name, case, start_boot(name, case, args_file, qemu_arch, code, vars_, work))
            for name, qemu_arch, code, vars_ in bootable for case, args_file in DEBIAN_BOOTS]
    for name, case, process in runs:
        if process.wait() != 0:
            failures.append((f"Debian {name} boot {case}", f"tests/kit/debian_{case}.args on the {name} image"))
    if bootable:
        times.append(f"Debian boots {time.monotonic() - t:.1f} s")
    return failures


# --------------------------------------------------------------------------

def check_arch(arch, args, tree, kit, ws, work, times):
    """The build for one architecture in the workspace, its volume checked, its
    .ffs files put into the firmware image and booted: the failures found
    (a Failure when nothing after the build is worth doing)."""
    machine = ARCHES[arch]
    if machine.get("compiler") and shutil.which(machine["compiler"]) is None:
        raise Failure(f"{arch}: {machine['compiler']} not found (Debian package {machine['package']}; "
                      "scripts/deps.sh --kit-check installs it)", f"{arch} build")
    failures = []
    t = time.monotonic()
    log = os.path.join(work, f"build-{arch.lower()}.log")
    status, about_kit, warnings, errors = build(tree, ws, args.jobs, log, arch)
    times.append(f"{arch} build {time.monotonic() - t:.1f} s")
    say(f"build -p {PLATFORM_DSC} -a {arch} -t GCC -b RELEASE (log: {log}); its lines about the kit:")
    for line in about_kit:
        print("    " + line)
    if status != 0:
        raise Failure(f"the {arch} build failed (exit {status}):\n" + "\n".join(errors or [tail(log)]),
                      f"{arch} build")
    failures += [(f"{arch} build", f"the {arch} build warns: {w}") for w in warnings]

    t = time.monotonic()
    modules = kit_modules(kit, arch)
    out_dir = os.path.join(ws, BUILD_DIR)
    volume_failures, ffs_files, fv_path = check_volume(modules, out_dir, ws, kit, arch)
    failures += [(f"{arch} volume", f"{arch}: {f}") for f in volume_failures + uefiextract_lone_volume(fv_path)]

    folder = os.path.join(work, machine["folder"])
    os.makedirs(folder, exist_ok=True)
    firmware = os.path.join(folder, machine["firmware"])
    base = args.aavmf_code if arch == "AARCH64" else args.ovmf_code
    command = [args.fwimage, "--in", base, "--out", firmware]
    for _, ffs, _ in ffs_files:
        command += ["--add-ffs", ffs]
    if subprocess.call(command) != 0:
        raise Failure(f"{arch}: fwimage did not take the build's .ffs files", f"{arch} firmware image")
    check = [sys.executable, os.path.join(ROOT, "scripts", "check-firmware.py"), firmware,
             "--arch", machine["qemu_arch"]]
    for m, _, image in ffs_files:
        check += ["--file", str(m["guid"]).upper(), m["name"], m["depex"], image]
    if subprocess.call(check) != 0:
        failures.append((f"{arch} firmware image",
                         f"{arch}: check-firmware.py: UEFIExtract's report of the image with the build's files"))
    times.append(f"{arch} checks {time.monotonic() - t:.1f} s")

    t = time.monotonic()
    shutil.copy(os.path.join(out_dir, arch, COMPONENT), os.path.join(folder, COMPONENT))
    name = "kit_edk2_boot" + ("" if arch == "X64" else "_" + machine["qemu_arch"])
    boot = [sys.executable, os.path.join(ROOT, "scripts", "qemu-run.py"), "--name", name,
            "--arch", machine["qemu_arch"], "--image-dir", folder,
            "--log", os.path.join(work, "qemu", name + ".log"), "@" + BOOT_CASE,
            "--firmware", machine["firmware"]]
    if subprocess.call(boot) != 0:
        failures.append((f"{arch} boot", f"{arch}: the QEMU case tests/kit/edk2_boot.args"))
    times.append(f"{arch} boot {time.monotonic() - t:.1f} s")
    return failures


def start_debian(args, kit, work, state):
    """In a thread of its own, while the snapshot's part runs: Debian's
    source package (cached) and its three builds started. `state` gets the
    version, the builds, the times, or the Failure."""
    try:
        blocks = guide_blocks(os.path.join(kit, "INTEGRATION.md"))
        wanted = {recipe["platform"] for recipe in DEBIAN_BUILDS.values()}
        if not wanted <= set(blocks):
            raise Failure(f"{kit}/INTEGRATION.md has no marked blocks (<!-- kit-check: PLATFORM FILE PLACE -->) "
                          f"for {sorted(wanted - set(blocks))}", "the guide's blocks")
        cache = os.path.abspath(args.cache)
        os.makedirs(cache, exist_ok=True)
        # One clone at a time fetches and prepares a version; the others wait and take it.
        with open(os.path.join(cache, SOURCE_PACKAGE + ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            tree, version, seconds, made = debian_source(cache)
        state["version"] = version
        state["times"] = [f"Debian source {'made' if made else 'cached'} {seconds:.1f} s"]
        say(f"Debian's {SOURCE_PACKAGE} {version} ({'made' if made else 'cached'} in {tree}); the guide's blocks "
            f"applied to a copy for each of {', '.join(DEBIAN_BUILDS)}, built in parallel")
        for platform in sorted(wanted):
            for path, place, lines in blocks[platform]:
                say(f"  {platform}: {path}, {place}:")
                for line in lines:
                    print("      " + line)
        state["builds"] = []
        for name in DEBIAN_BUILDS:
            state["builds"].append(DebianBuild(name, tree, work, kit, blocks))
    except Failure as e:
        state["failure"] = e
    except Exception as e:  # a fault of the check itself fails it too, never passes unseen
        traceback.print_exc()
        state["failure"] = Failure(f"{type(e).__name__}: {e}", "Debian source")


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--edk2", required=True, help="an EDK II tree, or a tarball of one")
    p.add_argument("--kit", required=True, help="the kit folder (make dist: build/dist/DiskSmart)")
    p.add_argument("--fwimage", required=True, help="tools/fwimage, built")
    p.add_argument("--work", default=os.path.join(ROOT, "build", "kit-check"))
    p.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1))
    p.add_argument("--arch", action="append", choices=sorted(ARCHES),
                   help="the architecture to build the kit for (repeatable; default: X64 and AARCH64)")
    p.add_argument("--ovmf-code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    p.add_argument("--aavmf-code", default="/usr/share/AAVMF/AAVMF_CODE.fd")
    p.add_argument("--cache", default=cache_root(),
                   help="where Debian's edk2 source package is kept, one folder per version "
                        "(default: ${XDG_CACHE_HOME:-~/.cache}/disksmart)")
    p.add_argument("--no-debian", action="store_true", help="the snapshot's part alone, without Debian's platforms")
    args = p.parse_args()
    args.arch = args.arch or ["X64", "AARCH64"]
    work = os.path.abspath(args.work)
    kit = os.path.abspath(args.kit)
    os.makedirs(work, exist_ok=True)
    start = time.monotonic()
    times = []
    failures = []
    commit = None
    debian = {}
    thread = None
    part = "set-up"
    try:
        if not os.path.exists(args.edk2):
            raise Failure(f"no EDK II tree or tarball at {args.edk2}", "EDK II tree")
        if not os.path.isfile(os.path.join(kit, KIT + ".dec")):
            raise Failure(f"no kit at {kit} (make dist)", "kit")
        if not args.no_debian:
            thread = threading.Thread(target=start_debian, args=(args, kit, work, debian))
            thread.start()
        failures += [("kit headers component", f) for f in component_covers_kit(kit)]
        part = "EDK II tools"
        tree, key, seconds, built = prepare_edk2(os.path.abspath(args.edk2), work, args.jobs)
        commit = edk2_commit(os.path.abspath(args.edk2), tree)
        times.append(f"tools {'built' if built else 'cached'} {seconds:.1f} s")
        say(f"EDK II {commit} (tree key {key}), BaseTools' C tools {'built' if built else 'cached'} in {tree}")

        ws = os.path.join(work, "ws")
        make_workspace(tree, kit, ws)
        for arch in args.arch:
            part = f"{arch} build"
            try:
                failures += check_arch(arch, args, tree, kit, ws, work, times)
            except Failure as e:
                failures.append((e.part or part, str(e)))
    except Failure as e:
        failures.append((e.part or part, str(e)))
    if thread:
        thread.join()
        times += debian.get("times", [])
        if "failure" in debian:
            e = debian["failure"]
            failures.append((e.part or "Debian source", str(e)))
        # The builds that started are waited for, and checked.
        if debian.get("builds"):
            failures += check_debian(debian["builds"], kit, work, times)
    for _, text in failures:
        say("FAIL " + text)
    parts = list(dict.fromkeys(name for name, _ in failures))
    facts = ([f"failed: {', '.join(parts)}"] if parts else []) + \
        ([f"EDK II {commit}"] if commit else []) + \
        ([f"Debian {SOURCE_PACKAGE} {debian['version']}"] if debian.get("version") else []) + \
        times + [f"{time.monotonic() - start:.1f} s in all"]
    say(f"{'FAIL' if failures else 'PASS'} ({'; '.join(facts)})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

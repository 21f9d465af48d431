#!/usr/bin/env python3
"""Checks the figures the documents state against what the commands print now.

A figure that a command of the project prints (a size, a volume's fill, an
instruction count, a number of cases) carries a marker right after it in the
Markdown, an HTML comment that no reader sees:

    the driver takes 12,258<!-- fig firmware.x64.file.DiskSmartDxe --> bytes

KEY names where the figure comes from; `python3 scripts/doc-figures.py
--keys` lists every key with its value now. After the key, optionally:
`~2%` (the figure holds within 2 % of the value: for counts that differ by
machine), `/1e6` (the figure is the value divided by that: MB). A figure
always holds when it is the value rounded to the figure's own digits.

A table of cases carries `<!-- fig-cases TREE LABEL -->` on the line after
it: the names in backquotes in its rows (outside parentheses) whose first
cell does not start with "x86-64" must be the tree's CTest tests of that
label (less their prefix), and a count "(N)" in a first cell must be the
number of names in its row.

    doc-figures.py [--source NAME ...] [--update] [--keys] [FILE ...]

Sources (each needs what its command built):
  cost       the rows CostTest prints (build/host/host_tests): commands, service calls, pool blocks, peak bytes
  size       scripts/size-report.py --json (make size): the images of build/efi, build/efi-aa64
  firmware   tools/fwimage on Debian's OVMF and AAVMF images with the kit's drivers (make firmware):
             each driver alone, all of them, none
  bench      the instruction counts of build/bench/disksmart_bench under callgrind (make bench)
  ctest      ctest -N of build/efi and build/efi-aa64 (the QEMU cases)
  kit-check  the volume lines of the last make kit-check (build/kit-check/build-*.log)

Without --source every source but kit-check is read. A marker of a source
not read is left alone. A figure that differs is named as FILE:LINE with the
key, what the document says and what the command gives; exit status 1.
--update writes the values into the documents instead (in the figure's own
style: thousands separators, decimals, sign).
"""
import argparse
import concurrent.futures
import importlib.util
import json
import os
import re
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DOCS = ["README.md", "docs/*.md", "kit/INTEGRATION.md"]
# The marker, and the figure right before it.
MARKER = re.compile(r"([-+]?\d[\d,]*(?:\.\d+)?)<!-- fig (.+?)((?: [~/][^ ]+)*) -->")
CASES = re.compile(r"^<!-- fig-cases (\S+) (\S+) -->\s*$")
COMMANDS = {"cost": "CostTest (host_tests)", "size": "make size", "firmware": "make firmware", "bench": "make bench", "ctest": "ctest -N",
            "kit-check": "make kit-check"}
# Counts that differ by a little from run to run (callgrind's counts move by
# a few instructions with the C library's allocations): a figure of theirs
# holds within this, unless its marker says otherwise.
TOLERANCE = {"bench": 0.02}
DEFAULT_SOURCES = ["cost", "size", "firmware", "bench", "ctest"]


def load_script(name):
    """A script of scripts/ (its name has a hyphen) as a module."""
    where = importlib.util.spec_from_file_location(name.replace("-", "_"), os.path.join(ROOT, "scripts", name))
    module = importlib.util.module_from_spec(where)
    where.loader.exec_module(module)
    return module


class Missing(Exception):
    """What a source needs is not there: which command makes it."""


# --- the sources: each gives {key: number} ---------------------------------

def source_size():
    dirs = [os.path.join(ROOT, "build", "efi"), os.path.join(ROOT, "build", "efi-aa64")]
    for d in dirs:
        if not os.path.exists(os.path.join(d, "DiskSmartDxe.efi")):
            raise Missing(f"{d}/DiskSmartDxe.efi not built (make efi)")
    out = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "size-report.py"), "--json"]
                         + [a for d in dirs for a in ("--image-dir", d)],
                         capture_output=True, text=True, check=True).stdout
    values = {}
    for arch, images in json.loads(out).items():
        for name, f in images.items():
            key = f"size.{arch}.{name}"
            values[key + ".bytes"] = f["bytes"]
            values[key + ".lzma"] = f["lzma"]
            values[key + ".headers"] = f["headers"]
            if f["budget"] is not None:
                values[key + ".budget"] = f["budget"]
                values[key + ".spare"] = f["budget"] - f["bytes"]
            for symbol, size in f.get("data", {}).items():
                values[f"{key}.data.{symbol}"] = size
            for section, (virtual, raw) in f["sections"].items():
                values[f"{key}{section}"] = raw
                values[f"{key}{section}.virtual"] = virtual
    return values


FW_FILE = re.compile(r"^fwimage:\s+\S+ (\w+): file of (\d+) bytes", re.M)
FW_DXE = re.compile(r"^fwimage: DXE volume \S+ \((\d+) bytes\): (\d+) bytes free before, (\d+) after", re.M)
FW_GREW = re.compile(r"^fwimage: the DXE volume grew by (\d+) bytes", re.M)
FW_LZMA = re.compile(r"^fwimage: LZMA data of file \S+: (\d+) bytes before, (\d+) after \([-+]\d+\), "
                     r"payload (\d+) bytes", re.M)
FW_OUTER = re.compile(r"^fwimage: volume \S+ at 0x[0-9A-Fa-f]+: (\d+) bytes free after it", re.M)


def kit_drivers(kit, sub):
    """[(name, fwimage's --add arguments)] in the order of the kit's FDF lines, as make firmware adds them."""
    return [(name, ["--add", guid, name, depex, pe])
            for name, guid, depex, pe in load_script("bench-boot.py").kit_drivers(kit, sub)]


def source_firmware():
    tool = os.path.join(ROOT, "build", "efi", "tools", "fwimage")
    kit = os.path.join(ROOT, "build", "dist", "DiskSmart")
    if not os.access(tool, os.X_OK) or not os.path.exists(os.path.join(kit, "DiskSmart.fdf.inc")):
        raise Missing("no tools/fwimage or kit (make firmware)")
    machines = {"x64": ("/usr/share/OVMF/OVMF_CODE_4M.fd", ""), "aa64": ("/usr/share/AAVMF/AAVMF_CODE.fd", "AARCH64")}
    runs = []
    for arch, (base, sub) in machines.items():
        drivers = kit_drivers(kit, sub)
        runs.append((arch, "all", [a for _, add in drivers for a in add]))
        runs.append((arch, "none", []))
        runs += [(arch, name, add) for name, add in drivers]

    def run(item):
        arch, label, add = item
        with tempfile.TemporaryDirectory(prefix="doc-figures-") as tmp:
            out = subprocess.run([tool, "--in", machines[arch][0], "--out", os.path.join(tmp, "x.fd")] + add,
                                 capture_output=True, text=True, check=True).stdout
        return item, out

    values = {}
    with concurrent.futures.ThreadPoolExecutor(min(len(runs), 6)) as pool:
        outputs = list(pool.map(run, runs))
    lzma = {}
    for (arch, label, _), out in outputs:
        before, after, payload = map(int, FW_LZMA.search(out).groups())
        lzma[arch, label] = after
        if label != "all":
            continue
        key = f"firmware.{arch}"
        for name, size in FW_FILE.findall(out):
            values[f"{key}.file.{name}"] = int(size)
        size, free_before, free_after = map(int, FW_DXE.search(out).groups())
        grew = FW_GREW.search(out)
        grew = int(grew.group(1)) if grew else 0
        # The files' bytes in the volume (each file 8-byte aligned).
        values[f"{key}.files"] = free_before - free_after + grew
        values[f"{key}.dxe.size"] = size
        values[f"{key}.dxe.size_before"] = size - grew
        values[f"{key}.dxe.grew"] = grew
        values[f"{key}.dxe.free"] = free_after
        values[f"{key}.lzma.debian"] = before
        values[f"{key}.lzma.all"] = after
        values[f"{key}.lzma.growth"] = after - before
        values[f"{key}.payload"] = payload
        values[f"{key}.outer.free"] = int(FW_OUTER.search(out).group(1))
    for (arch, label), after in lzma.items():
        if label == "none":
            values[f"firmware.{arch}.lzma.none"] = after
        else:
            values[f"firmware.{arch}.lzma.added.{label}"] = after - lzma[arch, "none"]
    return values


def source_bench():
    binary = os.path.join(ROOT, "build", "bench", "disksmart_bench")
    if not os.access(binary, os.X_OK):
        raise Missing(f"{binary} not built (make bench)")
    bench = load_script("bench.py")
    ir = bench.instructions(binary)
    values = {}
    for name, count in ir.items():
        values[f"bench.{name}"] = count
        base = bench.AGAINST.get(name)
        if base:
            values[f"bench.x.{name}"] = count / max(ir.get(base, 1), 1)
    series = {"controller": [], "namespace": []}
    for name, count in ir.items():
        m = bench.SCAN.match(name)
        if m:
            k, n = int(m.group(1)), int(m.group(2))
            if n == 1:
                series["controller"].append((k, count))
            if k == 1:
                series["namespace"].append((n, count))
    for label, points in series.items():
        if len(points) >= 2:
            slope, fixed, worst = bench.slope(sorted(points))
            values[f"bench.slope.{label}"] = slope
            values[f"bench.slope.{label}.fixed"] = fixed
            values[f"bench.slope.{label}.worst"] = 100 * worst
    return values


def ctest_names(tree, label):
    path = os.path.join(ROOT, "build", tree)
    if not os.path.exists(os.path.join(path, "CTestTestfile.cmake")):
        raise Missing(f"build/{tree} not configured (make efi)")
    out = subprocess.run(["ctest", "--test-dir", path, "-N", "-L", label], capture_output=True, text=True,
                         check=True).stdout
    return re.findall(r"^\s*Test\s+#\d+: (\S+)", out, re.M)


def source_ctest():
    values = {}
    for tree in ("efi", "efi-aa64"):
        for label in ("qemu", "firmware", "debian", "sign"):
            values[f"ctest.{tree}.{label}"] = len(ctest_names(tree, label))
    return values


COST_ROW = re.compile(r"^\| (.+?) \| (\d+) \| (\d+) \| (\d+) \| (\d+) \|$", re.M)


def source_cost():
    binary = os.path.join(ROOT, "build", "host", "host_tests")
    if not os.access(binary, os.X_OK):
        raise Missing(f"{binary} not built (make host)")
    out = subprocess.run([binary, "--gtest_filter=Operations/CostTest.*"], capture_output=True, text=True).stdout
    values = {}
    for name, *counts in COST_ROW.findall(out):
        for what, n in zip(("commands", "calls", "blocks", "peak"), counts):
            values[f"cost.{what}.{name}"] = int(n)
    if not values:
        raise Missing(f"{binary} printed no cost row (make host)")
    # What a second controller adds to the scan.
    one, two = "NVMe scan, 1 controller(s) x 1 namespace(s)", "NVMe scan, 2 controller(s) x 1 namespace(s)"
    for what in ("commands", "calls", "blocks", "peak"):
        if f"cost.{what}.{two}" in values:
            values[f"cost.{what}.per controller"] = values[f"cost.{what}.{two}"] - values[f"cost.{what}.{one}"]
    return values


KIT_FV = re.compile(r"DXEFV \[(\d+)%Full\] (\d+) \(0x[0-9a-f]+\) total, (\d+) \(0x[0-9a-f]+\) used, "
                    r"(\d+) \(0x[0-9a-f]+\) free")


def source_kit_check():
    values = {}
    for arch in ("x64", "aarch64"):
        log = os.path.join(ROOT, "build", "kit-check", f"build-{arch}.log")
        if not os.path.exists(log):
            raise Missing(f"{log} not found (make kit-check EDK2=PATH)")
        with open(log, errors="replace") as f:
            found = KIT_FV.findall(f.read())
        if not found:
            raise Missing(f"{log} has no DXEFV line (make kit-check EDK2=PATH)")
        full, total, used, free = map(int, found[-1])
        key = f"kit-check.{arch}"
        values.update({key + ".full": full, key + ".total": total, key + ".used": used, key + ".free": free})
    return values


SOURCES = {"cost": source_cost, "size": source_size, "firmware": source_firmware, "bench": source_bench, "ctest": source_ctest,
           "kit-check": source_kit_check}


# --- the documents ----------------------------------------------------------

def digits(text):
    """Decimals of a figure as written."""
    return len(text.split(".")[1]) if "." in text else 0


def written(value, like):
    """VALUE in the style of the figure LIKE."""
    places = digits(like)
    plain = like.lstrip("+-").split(".")[0]
    commas = "," in plain or len(plain) < 4
    text = f"{abs(value):,.{places}f}" if commas else f"{abs(value):.{places}f}"
    sign = "-" if value < 0 and round(abs(value), places) != 0 else ("+" if like.startswith("+") else "")
    return sign + text


def holds(text, value, tolerance):
    figure = float(text.replace(",", ""))
    slack = 0.5 * 10 ** -digits(text) + tolerance * abs(value)
    return abs(figure - value) <= slack + 1e-9


def options(text, source):
    tolerance, scale = TOLERANCE.get(source, 0.0), 1.0
    for opt in text.split():
        if opt.startswith("~"):
            tolerance = float(opt[1:].rstrip("%")) / 100
        elif opt.startswith("/"):
            scale = float(opt[1:])
    return tolerance, scale


def doc_files(args):
    if args.files:
        return args.files
    import glob
    files = []
    for pattern in DOCS:
        files += sorted(glob.glob(os.path.join(ROOT, pattern)))
    return files


def key_source(key):
    return key.split(".", 1)[0]


def check_cases(rel, lineno, table, tree, label, read, problems):
    """A table of cases against the CTest tests of TREE with LABEL."""
    if "ctest" not in read:
        return
    prefix = "qemu_aa64_" if tree == "efi-aa64" else "qemu_"
    tests = {n[len(prefix):] if n.startswith(prefix) else n for n in ctest_names(tree, label)}
    listed = set()
    for at, row in table:
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if len(cells) < 2:
            continue
        # Names in parentheses are notes, not cases of the row.
        names = re.findall(r"`([a-z0-9_]+)`", re.sub(r"\([^()]*\)", "", cells[1]))
        count = re.search(r"\((\d+)\)", cells[0])
        if count and int(count.group(1)) != len(names):
            problems.append(f"{rel}:{at}: the row says ({count.group(1)}) cases and lists {len(names)}")
        if not cells[0].startswith("x86-64"):
            listed.update(names)
    for name in sorted(tests - listed):
        problems.append(f"{rel}:{lineno}: `{name}` (ctest --test-dir build/{tree} -N -L {label}) is not in the table")
    for name in sorted(listed - tests):
        problems.append(f"{rel}:{lineno}: `{name}` is in the table but not a test of build/{tree} (ctest -N -L {label})")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0], epilog=__doc__.split("\n\n", 1)[1],
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--source", nargs="+", choices=sorted(SOURCES), help="the sources to read")
    parser.add_argument("--update", action="store_true", help="write the values into the documents")
    parser.add_argument("--keys", action="store_true", help="print every key of the sources and its value")
    parser.add_argument("files", nargs="*", help="the documents (default: README.md, docs/*.md, kit/INTEGRATION.md)")
    args = parser.parse_args()
    wanted = args.source or DEFAULT_SOURCES
    values = {}
    read = set()
    try:
        for name in wanted:
            values.update(SOURCES[name]())
            read.add(name)
    except Missing as e:
        print(f"doc-figures: {e}", file=sys.stderr)
        return 2
    if args.keys:
        for key in sorted(values):
            print(f"{key} {values[key]:,.1f}" if isinstance(values[key], float) else f"{key} {values[key]:,}")
        return 0

    problems, checked, changed = [], 0, 0
    for path in doc_files(args):
        rel = os.path.relpath(path, ROOT)
        with open(path) as f:
            lines = f.read().split("\n")
        table = []
        for i, line in enumerate(lines):
            m = CASES.match(line)
            if m:
                check_cases(rel, i + 1, table, m.group(1), m.group(2), read, problems)
            table = table + [(i + 1, line)] if line.startswith("|") else []

            def one(m):
                nonlocal checked, changed
                text, key, opts = m.group(1), m.group(2), m.group(3)
                source = key_source(key)
                if source not in SOURCES:
                    problems.append(f"{rel}:{i + 1}: unknown key {key} (no source {source})")
                    return m.group(0)
                if source not in read:
                    return m.group(0)
                if key not in values:
                    problems.append(f"{rel}:{i + 1}: {key}: {COMMANDS[source]} gives no such figure")
                    return m.group(0)
                tolerance, scale = options(opts, source)
                value = values[key] / scale
                checked += 1
                if holds(text, value, tolerance):
                    return m.group(0)
                if args.update:
                    changed += 1
                    return written(value, text) + m.group(0)[len(text):]
                problems.append(f"{rel}:{i + 1}: {key}: the document says {text}, {COMMANDS[source]} gives "
                                f"{written(value, text)}" + (f" (within {100 * tolerance:g} %)" if tolerance else ""))
                return m.group(0)
            lines[i] = MARKER.sub(one, line)
            if line.count("<!-- fig ") != len(MARKER.findall(line)):
                problems.append(f"{rel}:{i + 1}: a marker with no figure right before it (NUMBER<!-- fig KEY -->)")
        if args.update:
            text = "\n".join(lines)
            with open(path) as f:
                if f.read() != text:
                    with open(path, "w") as out:
                        out.write(text)
    for p in problems:
        print(p)
    verb = f"{changed} rewritten" if args.update else f"{len(problems)} differ"
    print(f"doc-figures: {checked} figures of {', '.join(sorted(read))} checked, {verb}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

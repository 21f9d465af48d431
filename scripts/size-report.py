#!/usr/bin/env python3
"""Where the bytes of the UEFI images go.

For each machine's folder (the machine read from the images' PE headers)
and each image: its file size against its budget, the LZMA-compressed size
(as a firmware volume's compressed section stores it), the sections (virtual
size, bytes in the file), and the largest functions and tables from the link
map that lld-link writes beside the image (NAME.map; string literals summed
as one line). Then one table of every image of the folders: file size and
LZMA size on each machine.

    size-report.py [--image-dir build/efi] [--image-dir build/efi-aa64] [--top 25] [NAME ...]
    size-report.py --json [--image-dir ...]   the same figures as one JSON object
                                              (scripts/doc-figures.py reads it)
"""
import argparse
import json
import lzma
import os
import re
import shutil
import struct
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The image test's table of machines holds the budgets; they are read from
# there, so that one place states them.
IMAGE_TEST = os.path.join(ROOT, "tests", "tools", "image_test.cpp")
ARCH_ROW = re.compile(r'\{"(\w+)", "\w+", \w+, pe::kMachine\w+, (\d+), (\d+)\}')
MACHINES = {0x8664: "x64", 0xAA64: "aa64"}
# Every image of a folder, in the summary table's order.
ALL_IMAGES = ["DiskSmartDxe", "DiskSmartBridgeDxe", "DiskSmartPlatformDxe", "DiskSmartDiag", "DiskSmartPlatform",
              "DiskSmartCheck", "DiskSmartProbe", "DiskSmartLoader"]


def budgets():
    """{machine: {image: bytes}} from the image test's table."""
    with open(IMAGE_TEST) as f:
        rows = ARCH_ROW.findall(f.read())
    if not rows:
        print(f"size-report: no budgets found in {IMAGE_TEST}", file=sys.stderr)
    return {arch: {"DiskSmartDxe": int(driver), "DiskSmartBridgeDxe": int(bridge)} for arch, driver, bridge in rows}


def machine_of(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    return MACHINES.get(struct.unpack_from("<H", data, pe + 4)[0], "unknown")

MAP_LINE = re.compile(r"^ ([0-9a-f]{4}):([0-9a-f]{8})\s+(\S+)\s+[0-9a-f]{16}\s+(.*)$")


def sections(data):
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    table = pe + 24 + optional
    headers = struct.unpack_from("<I", data, pe + 24 + 60)[0]
    out = []
    for i in range(count):
        at = table + 40 * i
        name = data[at:at + 8].rstrip(b"\0").decode()
        vsize, vaddr, raw, _ = struct.unpack_from("<IIII", data, at + 8)
        out.append((name, vaddr, vsize, raw))
    return headers, out


def lzma_size(data):
    # The firmware's LZMA sections: the 13-byte header (properties, dictionary
    # size, uncompressed size), then the stream.
    return len(lzma.compress(data, format=lzma.FORMAT_ALONE, preset=9 | lzma.PRESET_EXTREME))


def demangle(names):
    tool = shutil.which("llvm-undname") or shutil.which("llvm-undname-14")
    result = {}
    for name in names:
        text = name
        if tool and name.startswith("?"):
            out = subprocess.run([tool, name], capture_output=True, text=True).stdout.splitlines()
            # llvm-undname prints the name, then what it means.
            if len(out) >= 2 and out[1] and not out[1].startswith("error"):
                text = out[1]
        # Drop calling conventions and the anonymous namespace's tag.
        result[name] = text.replace("__cdecl ", "").replace("`anonymous namespace'::", "")
    return result


def symbols(map_path, section_ends):
    entries = []
    with open(map_path) as f:
        for line in f:
            m = MAP_LINE.match(line)
            if m:
                entries.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)))
    entries.sort()
    sized = []
    for i, (sec, off, name) in enumerate(entries):
        nxt = entries[i + 1] if i + 1 < len(entries) else None
        end = nxt[1] if nxt and nxt[0] == sec else section_ends.get(sec, off)
        sized.append((sec, name, end - off, off))
    return sized


def report(image_dir, name, top, limits):
    path = os.path.join(image_dir, name + ".efi")
    if not os.path.exists(path):
        print(f"{name}.efi: not built (make efi)")
        return True
    data = open(path, "rb").read()
    headers, secs = sections(data)
    budget = limits.get(machine_of(data), {}).get(name)
    within = budget is None or len(data) <= budget
    line = f"{name}.efi: {len(data):,} bytes"
    if budget:
        line += f" (budget {budget:,}: {'within, ' + format(budget - len(data), ',') + ' to spare' if within else 'OVER by ' + format(len(data) - budget, ',')})"
    print(line)
    print(f"  LZMA-compressed: {lzma_size(data):,} bytes")
    print(f"  {'section':<8} {'virtual':>8} {'in file':>8}")
    print(f"  {'headers':<8} {'':>8} {headers:>8,}")
    for sname, _, vsize, raw in secs:
        print(f"  {sname:<8} {vsize:>8,} {raw:>8,}")

    map_path = os.path.join(image_dir, name + ".map")
    if not os.path.exists(map_path):
        print("  (no link map)")
        return within
    ends = {i + 1: vsize for i, (_, _, vsize, _) in enumerate(secs)}
    names = {i + 1: s[0] for i, s in enumerate(secs)}
    sized = symbols(map_path, ends)
    raws = {i + 1: raw for i, (_, _, _, raw) in enumerate(secs)}
    strings = [(sec, size) for sec, n, size, _ in sized if n.startswith("??_C@")]
    rest = [(size, sec, n + ("  (zero-initialised: no bytes in the file)" if off >= raws.get(sec, 0) else ""))
            for sec, n, size, off in sized if not n.startswith("??_C@") and size > 0]
    rest.sort(reverse=True)
    pretty = demangle([n.split("  (")[0] for _, _, n in rest[:top]])
    print(f"  largest functions and tables ({min(top, len(rest))} of {len(rest)}):")
    for size, sec, n in rest[:top]:
        base, _, note = n.partition("  (")
        print(f"  {size:>6,}  {names.get(sec, sec):<7} {pretty.get(base, base)}{'  (' + note if note else ''}")
    if strings:
        print(f"  {sum(s for _, s in strings):>6,}  {names.get(strings[0][0], ''):<7} string literals ({len(strings)})")
    return within


def summary(dirs, limits):
    """One row an image: file and LZMA bytes in each folder, with its machine's budget."""
    columns = []
    for d in dirs:
        found = {}
        for name in ALL_IMAGES:
            path = os.path.join(d, name + ".efi")
            if os.path.exists(path):
                data = open(path, "rb").read()
                found[name] = (machine_of(data), len(data), lzma_size(data))
        arch = next((m for m, _, _ in found.values()), os.path.basename(d))
        columns.append((arch, found))
    head = f"{'image':<26}" + "".join(f" {arch + ' bytes':>12} {'budget':>7} {'LZMA':>7}" for arch, _ in columns)
    print("every image:")
    print("  " + head)
    for name in ALL_IMAGES:
        cells = []
        for arch, found in columns:
            if name in found:
                _, size, packed = found[name]
                budget = limits.get(arch, {}).get(name)
                cells.append(f" {size:>12,} {format(budget, ',') if budget else '-':>7} {packed:>7,}")
            else:
                cells.append(f" {'-':>12} {'':>7} {'':>7}")
        print(f"  {name + '.efi':<26}" + "".join(cells))


def data_symbols(map_path, secs):
    """{name: bytes} of the globals in .data, by their names in the source."""
    if not os.path.exists(map_path):
        return {}
    number = next((i + 1 for i, (sname, _, _, _) in enumerate(secs) if sname == ".data"), None)
    ends = {i + 1: vsize for i, (_, _, vsize, _) in enumerate(secs)}
    found = [(n, size) for sec, n, size, _ in symbols(map_path, ends) if sec == number and size > 0]
    pretty = demangle([n for n, _ in found])
    return {pretty[n].split()[-1].lstrip("*&"): size for n, size in found}


def figures(dirs, limits):
    """{machine: {image: {bytes, lzma, budget, headers, sections: {name: [virtual, in file]}}}}."""
    out = {}
    for d in dirs:
        for name in ALL_IMAGES:
            path = os.path.join(d, name + ".efi")
            if not os.path.exists(path):
                continue
            data = open(path, "rb").read()
            arch = machine_of(data)
            headers, secs = sections(data)
            out.setdefault(arch, {})[name] = {
                "bytes": len(data), "lzma": lzma_size(data), "budget": limits.get(arch, {}).get(name),
                "headers": headers, "sections": {sname: [vsize, raw] for sname, _, vsize, raw in secs},
                "data": data_symbols(os.path.join(d, name + ".map"), secs)}
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--image-dir", action="append",
                        help="a machine's image folder; repeatable (default build/efi and build/efi-aa64)")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--json", action="store_true", help="every image's figures as one JSON object")
    parser.add_argument("names", nargs="*", default=["DiskSmartDxe", "DiskSmartBridgeDxe"])
    args = parser.parse_args()
    dirs = args.image_dir or [os.path.join("build", "efi"), os.path.join("build", "efi-aa64")]
    limits = budgets()
    if args.json:
        json.dump(figures(dirs, limits), sys.stdout, indent=1, sort_keys=True)
        print()
        return 0
    ok = True
    for d in dirs:
        print(f"=== {d}")
        for name in args.names:
            ok = report(d, name, args.top, limits) and ok
            print()
    summary(dirs, limits)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())

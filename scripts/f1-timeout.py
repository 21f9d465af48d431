#!/usr/bin/env python3
"""Reads and sets the F1 wait's time-out in a built DiskSmartDxe.efi.

The driver keeps the time-out (seconds; 0 waits for F1 as long as it takes)
in the 32-bit global gDiskSmartF1Timeout, whose initial value lies in the
image file. Its place is found from the link map the build writes beside the
image (build/efi/DiskSmartDxe.map): the symbol's address there, less the
preferred load address, is its RVA, and the image's section table turns that
into a file offset.

    f1-timeout.py offset IMAGE          the file offset, as 0x%08X (for an
                                        INF's [PatchPcd] line)
    f1-timeout.py get IMAGE             the value in the file, in decimal
    f1-timeout.py set IMAGE SECONDS OUT a copy of IMAGE with the value set;
                                        says so in one line (what, where, the
                                        value before)

--map MAP names the link map (default: IMAGE with .map for .efi).
--symbol NAME works on another 32-bit patchable value of the same kind
instead: the platform part's gDiskSmartConnectStorage in
DiskSmartPlatformDxe.efi (1 connects the storage controllers, 0 does not).
Every error is one line on stderr and exit status 1; `set` writes OUT whole or not
at all, and never over IMAGE. Python standard library only.
"""
import argparse
import os
import re
import struct
import sys
import tempfile

DEFAULT_SYMBOL = "gDiskSmartF1Timeout"
SYMBOL = DEFAULT_SYMBOL  # the value worked on (--symbol)
VALUE_SIZE = 4


class Failure(Exception):
    pass


def read_map(path):
    """(preferred load address, symbol address, its section number,
    {section number: end of the parts listed}, {section number: name of its
    first part}, (section number, offset) of the entry point) from an
    lld-link /map file."""
    try:
        with open(path, encoding="utf-8", errors="replace") as f:
            text = f.read()
    except OSError as e:
        raise Failure(f"cannot read the link map {path}: {e.strerror}")
    base = re.search(r"Preferred load address is ([0-9A-Fa-f]+)", text)
    if not base:
        raise Failure(f"{path}: no preferred load address (not an lld-link map?)")
    # " 0003:00000090       gDiskSmartF1Timeout        0000000140005090     warning_screen.cpp.obj"
    found = re.findall(r"^\s*([0-9A-Fa-f]{4}):[0-9A-Fa-f]{8}\s+" + SYMBOL + r"\s+([0-9A-Fa-f]{16})\s", text, re.M)
    if len(found) != 1:
        raise Failure(f"{path}: symbol {SYMBOL} found {len(found)} times, not once")
    # " 0003:000000c4 00001410H .bss                    DATA": the parts of each section.
    sizes, names = {}, {}
    for number, start, length, name in re.findall(
            r"^ ([0-9A-Fa-f]{4}):([0-9A-Fa-f]{8}) ([0-9A-Fa-f]{8})H (\S+)", text, re.M):
        n = int(number, 16)
        sizes[n] = max(sizes.get(n, 0), int(start, 16) + int(length, 16))
        if int(start, 16) == 0:
            names[n] = name
    # " entry point at         0001:00000810"
    start = re.search(r"entry point at\s+([0-9A-Fa-f]{4}):([0-9A-Fa-f]{8})", text)
    if not start:
        raise Failure(f"{path}: no entry point")
    entry = (int(start.group(1), 16), int(start.group(2), 16))
    return int(base.group(1), 16), int(found[0][1], 16), int(found[0][0], 16), sizes, names, entry


def read_sections(data, path):
    """The PE32+ image base, entry point RVA and sections as (va, virtual
    size, raw pointer, raw size, name)."""
    def need(cond, what):
        if not cond:
            raise Failure(f"{path}: not a PE32+ image ({what})")
    need(len(data) >= 0x40 and data[:2] == b"MZ", "no MZ header")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    need(pe + 24 <= len(data) and data[pe:pe + 4] == b"PE\0\0", "no PE signature")
    sections, opt_size = struct.unpack_from("<HH", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    opt = pe + 24
    need(opt + 24 <= len(data) and struct.unpack_from("<H", data, opt)[0] == 0x20B, "not PE32+")
    entry = struct.unpack_from("<I", data, opt + 16)[0]
    image_base = struct.unpack_from("<Q", data, opt + 24)[0]
    table = opt + opt_size
    need(table + 40 * sections <= len(data), "section table outside the file")
    out = []
    for i in range(sections):
        name = data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode("ascii", "replace")
        vsize, va, rsize, rptr = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        out.append((va, vsize, rptr, rsize, name))
    return image_base, entry, out


def value_offset(image_path, map_path):
    try:
        with open(image_path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise Failure(f"cannot read {image_path}: {e.strerror}")
    image_base, entry, sections = read_sections(data, image_path)
    map_base, address, number, sizes, names, (entry_section, entry_offset) = read_map(map_path)
    # The map must describe this very image: its load address, its entry
    # point, the name of the symbol's section, and no section it lists larger
    # than the image's.
    def rva_of(n, offset):
        return sections[n - 1][0] + offset if 1 <= n <= len(sections) else None
    if (map_base != image_base or not 1 <= number <= len(sections) or rva_of(entry_section, entry_offset) != entry or
            any(n < 1 or n > len(sections) or size > sections[n - 1][1] for n, size in sizes.items()) or
            names.get(number) != sections[number - 1][4]):
        raise Failure(f"{map_path} is not the link map of {image_path}")
    rva = address - map_base
    for i, (va, vsize, rptr, rsize, _) in enumerate(sections):
        if i + 1 == number and va <= rva < va + vsize:
            if rva + VALUE_SIZE > va + rsize:
                raise Failure(f"{image_path}: {SYMBOL} (RVA {rva:#x}) has no bytes in the file")
            offset = rptr + rva - va
            if offset + VALUE_SIZE > len(data):
                raise Failure(f"{image_path}: {SYMBOL} lies past the end of the file")
            return data, offset
    raise Failure(f"{image_path}: no section holds {SYMBOL} (RVA {rva:#x}); is {map_path} from this build?")


def main():
    parser = argparse.ArgumentParser(description="Read or set the F1 time-out of DiskSmartDxe.efi.")
    parser.add_argument("--map", help="the link map (default: the image's name with .map)")
    parser.add_argument("--symbol", default=DEFAULT_SYMBOL,
                        help="the 32-bit value's symbol (default %(default)s)")
    sub = parser.add_subparsers(dest="command", required=True)
    for name in ("offset", "get"):
        sub.add_parser(name).add_argument("image")
    s = sub.add_parser("set")
    s.add_argument("image")
    s.add_argument("seconds")
    s.add_argument("out")
    args = parser.parse_args()
    global SYMBOL
    if not re.fullmatch(r"[A-Za-z_][A-Za-z0-9_]*", args.symbol):
        print(f"f1-timeout: not a symbol name: {args.symbol!r}", file=sys.stderr)
        return 1
    SYMBOL = args.symbol
    map_path = args.map or os.path.splitext(args.image)[0] + ".map"
    try:
        data, offset = value_offset(args.image, map_path)
        if args.command == "offset":
            print(f"0x{offset:08X}")
        elif args.command == "get":
            print(struct.unpack_from("<I", data, offset)[0])
        else:
            if not re.fullmatch(r"[0-9]+", args.seconds) or int(args.seconds) > 0xFFFFFFFF:
                what = "seconds" if SYMBOL == DEFAULT_SYMBOL else "the value"
                raise Failure(f"{what} must be a whole number from 0 to 4294967295, not {args.seconds!r}")
            if os.path.exists(args.out) and os.path.samefile(args.out, args.image):
                raise Failure("the patched copy must not replace the image it is made from")
            patched = bytearray(data)
            before = struct.unpack_from("<I", data, offset)[0]
            struct.pack_into("<I", patched, offset, int(args.seconds))
            folder = os.path.dirname(os.path.abspath(args.out))
            try:
                fd, tmp = tempfile.mkstemp(dir=folder, prefix=".f1-timeout-")
            except OSError as e:
                raise Failure(f"cannot write into {folder}: {e.strerror}")
            try:
                with os.fdopen(fd, "wb") as f:
                    f.write(patched)
                os.chmod(tmp, 0o755)
                os.replace(tmp, args.out)
            except OSError as e:
                os.unlink(tmp)
                raise Failure(f"cannot write {args.out}: {e.strerror}")
            print(f"f1-timeout: wrote {args.out}: {SYMBOL} = {int(args.seconds)} at file offset 0x{offset:08X} "
                  f"({before} in {args.image})")
    except Failure as e:
        print(f"f1-timeout: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Reports that neither reader may take for good ones: the variable in
efivarfs form (4 bytes of attributes, then its data), each with the words
that the Linux reader's one line must hold. tests/os/reader_test.py runs the
reader on each; run as `hostile_reports.py DIR` it writes them to DIR as
NAME.efivar for DiskSmartDiag.efi's --report tests (tests/diag)."""
import os
import re
import struct
import sys

RUNTIME_VOLATILE = 0x6  # boot-service and runtime access
NON_VOLATILE = 0x1


def entry(kind=2, verdict=0, detail=0, path=b"", model=b"Drive", path_size=None, port=0):
    body = struct.pack("<BBBBH", kind, verdict, detail, port, len(path) if path_size is None else path_size)
    body += path.ljust(80, b"\0")[:80] + model.ljust(40, b"\0")[:40] + b"\0\0"
    assert len(body) == 128
    return body


def report(entries, flags=0, count=None, total=None, signature=b"DSRP", version=1, header_size=24, entry_size=128,
           attributes=RUNTIME_VOLATILE):
    data = b"".join(entries)
    count = len(entries) if count is None else count
    total = 24 + len(data) if total is None else total
    return struct.pack("<I", attributes) + struct.pack("<4sHHHHIII", signature, version, header_size, entry_size,
                                                       count, total, flags, 0) + data


def node(t, s, data):
    return struct.pack("<BBH", t, s, len(data) + 4) + data


END = node(0x7F, 0xFF, b"")
PCI_ROOT0 = node(0x02, 0x01, struct.pack("<II", 0x0A0341D0, 0))


def pci(device, function):
    return node(0x01, 0x01, bytes([function, device]))


# (name, efivarfs file, words of the reader's message)
CASES = [
    ("empty", b"", "shorter than the 4 bytes of attributes"),
    ("attributes only", b"\x06\0\0\0", "shorter than the 24-byte header"),
    ("short header", report([])[:20], "shorter than the 24-byte header"),
    ("wrong signature", report([], signature=b"XXXX"), "signature b'XXXX'"),
    ("count past the end", report([entry()], count=3), "3 entries of 128 bytes run past the total size"),
    ("total past the end", report([entry()], total=24 + 256), "total size 280, but the variable holds 152"),
    ("cut entry", report([entry()])[:-10], "total size 152, but the variable holds 142"),
    ("small entries", report([], entry_size=64), "entries 64 bytes"),
    ("version 0", report([], version=0), "version 0"),
    ("path longer than its field", report([entry(path_size=81)]), "device path of 81 bytes runs off its entry"),
    ("node off the path", report([entry(path=PCI_ROOT0 + b"\x01\x01\x1e\x00" + END)]), "runs off its entry"),
    ("node of length 2", report([entry(path=PCI_ROOT0 + b"\x01\x01\x02\x00" + END)]), "runs off its entry"),
    ("no end node", report([entry(path=PCI_ROOT0 + pci(4, 0))]), "no end node"),
    ("bytes after the end", report([entry(path=PCI_ROOT0 + END + pci(4, 0))]), "device path ends at byte 16"),
    ("verdict 7", report([entry(verdict=7)]), "verdict 7 is none of"),
    # Written by the OS through efivarfs: it outlives the boot, so it is not
    # the report of this one (the driver's is volatile).
    ("non-volatile", report([entry()], attributes=RUNTIME_VOLATILE | NON_VOLATILE),
     "attributes 0x7, not 0x6"),
    ("boot-service access alone", report([entry()], attributes=0x2), "attributes 0x2, not 0x6"),
]


def file_name(name):
    return re.sub(r"[^a-z0-9]+", "-", name) + ".efivar"


def main(directory):
    os.makedirs(directory, exist_ok=True)
    for name, blob, _ in CASES:
        with open(os.path.join(directory, file_name(name)), "wb") as f:
            f.write(blob)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

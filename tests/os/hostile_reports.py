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


def entry(kind=2, verdict=0, detail=0, path=b"", model=b"Drive", path_size=None, port=0, pmp=0):
    """A version 1 entry (128 bytes); PMP the 2 bytes at 0x7E, reserved there."""
    body = struct.pack("<BBBBH", kind, verdict, detail, port, len(path) if path_size is None else path_size)
    body += path.ljust(80, b"\0")[:80] + model.ljust(40, b"\0")[:40] + struct.pack("<H", pmp)
    assert len(body) == 128
    return body


# Version 2's Present bits and the place of each of its counters.
HAS = {"wwn": 0x01, "power_on_hours": 0x02, "temperature": 0x04, "available_spare": 0x08,
       "available_spare_threshold": 0x10, "percentage_used": 0x20, "prefail_at_threshold": 0x40, "signs_read": 0x80}
COUNTER_INDEX = {"reallocated_sectors": 0, "reported_uncorrectable": 1, "command_timeouts": 2, "pending_sectors": 3,
                 "offline_uncorrectable": 4, "media_errors": 0, "error_log_entries": 1, "unsafe_shutdowns": 2}


def entry_v2(kind=2, verdict=0, detail=0, path=b"", model=b"Drive", port=0, pmp=0xFFFF, serial=b"", firmware=b"",
             present=None, **fields):
    """A version 2 entry (224 bytes) as the driver writes it: version 1's 128
    bytes with the port-multiplier port at 0x7E, then serial number (0x80, 20
    bytes), firmware revision (0x94, 8), Present (0x9C), world-wide name
    (0xA0), power-on hours (0xA8), temperature (0xB0, signed), available
    spare, its threshold, percentage used, pre-failure at threshold (0xB2 to
    0xB5), 2 reserved bytes and five 64-bit counters (0xB8). FIELDS name the
    values given (wwn=..., power_on_hours=..., media_errors=...); each sets
    its Present bit, and signs_read=True the bit of a page read. PRESENT, if
    given, is the word written instead."""
    bits = 0
    counters = [0] * 5
    for name, value in fields.items():
        if name in COUNTER_INDEX:
            counters[COUNTER_INDEX[name]] = value
            bits |= 0x100 << COUNTER_INDEX[name]
        elif name == "signs_read":
            bits |= HAS[name] if value else 0
        else:
            bits |= HAS[name]
    body = entry(kind, verdict, detail, path, model, port=port, pmp=pmp)
    body += serial.ljust(20, b"\0")[:20] + firmware.ljust(8, b"\0")[:8]
    body += struct.pack("<IQQhBBBBH5Q", bits if present is None else present, fields.get("wwn", 0),
                        fields.get("power_on_hours", 0), fields.get("temperature", 0),
                        fields.get("available_spare", 0), fields.get("available_spare_threshold", 0),
                        fields.get("percentage_used", 0), fields.get("prefail_at_threshold", 0), 0, *counters)
    assert len(body) == 224
    return body


def report(entries, flags=0, count=None, total=None, signature=b"DSRP", version=None, header_size=24,
           entry_size=None, attributes=RUNTIME_VOLATILE):
    """The variable in efivarfs form; version and entry size those of the
    entries given (2 and 224 for entry_v2's) unless given."""
    if entry_size is None:
        entry_size = len(entries[0]) if entries else 128
    if version is None:
        version = 2 if entry_size >= 224 else 1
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

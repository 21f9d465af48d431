#!/usr/bin/env python3
"""Writes the seed inputs of fuzz/system_fuzz.cpp into the folder it is given
(the host build makes them in build/host/fuzz/system_fuzz.seeds):
the scenarios of the host tests (a failing SATA drive with and without a
keyboard, the NVMe scan, the bridge with ATA and NVMe pass-thru, disks and
controllers arriving, going away and coming back, the operations of
DISK_SMART_PROTOCOL, the "Setup" switch, a failed call), in
the order the fuzzer reads its input. Run it again after changing that
order; the build does so by itself: python3 fuzz/system_seeds.py OUT-DIR
"""
import os
import struct
import sys

# Steps (the fuzzer's Step switch).
START_DRIVER, START_BRIDGE, UNLOAD, HOOK, OPERATE, READY, ARRIVE, DISCONNECT, RECONNECT = 0, 1, 2, 3, 6, 8, 9, 10, 11
# What arrives: a disk's child handle (with disk information), a new NVMe controller (its warning byte follows).
DISK_CHILD, NEW_NVME = 0, 1
# What goes away: the ATA controller's drivers, an NVMe controller's pass-thru,
# DisconnectController of an NVMe controller, of an ATA disk's child handle.
ATA_DRIVERS, NVME_PASS_THRU, NVME_DISCONNECT, DISK_DISCONNECT = 0, 1, 2, 3
BRIDGE_RECORD = 0x80  # an operation's pick from here on: the bridge's records
INSTALL, UNINSTALL, CHECK = 0, 1, 2


def sata(port, supported=True, self_test=True, enabled=True, exceeded=False, name=None, page=b"", log=None):
    flags = supported | self_test << 1 | enabled << 2 | exceeded << 3
    out = bytes([port, flags])
    if name is None:
        out += bytes([0])
    else:
        out += bytes([3, len(name)]) + name.encode()
    out += struct.pack("<H", len(page)) + page
    out += bytes([1, log]) if log is not None else bytes([0])
    return out


def nvme(warning=0, namespaces=(1,), align=0, marker=False):
    steps = [b - a for a, b in zip((0,) + tuple(namespaces), namespaces)]  # ascending ids, as increments
    out = bytes([align, warning, len(namespaces)]) + bytes(s - 1 for s in steps)
    return out + bytes([1 if marker else 0])


def ata_disk(port, exceeded=False, child=True):
    flags = (child << 1) | (exceeded << 2) | 8 | 16 | 32
    return bytes([port, 1, flags])


def scenario(sata_drives=(), nvmes=(), ata=(), var_flags=0, setup=None, keys=(), failures=(), steps=()):
    out = bytes([len(sata_drives)]) + b"".join(sata_drives)
    out += bytes([len(nvmes)]) + b"".join(nvmes)
    out += bytes([len(ata)])
    if ata:
        out += bytes([0, 0, 0, 0, 0]) + b"".join(ata)
    out += bytes([var_flags | (1 if setup is not None else 0)])
    if setup is not None:
        size_index, value = setup
        out += bytes([size_index]) + (bytes([value]) if size_index >= 3 else b"")
    out += bytes([len(keys)])
    for scan, char in keys:
        out += bytes([0, scan]) + struct.pack("<H", char)
    out += bytes([len(failures)])
    for at, status in failures:
        out += struct.pack("<H", at) + bytes([status])
    out += bytes([1])  # no "every call from here on"
    out += bytes([len(steps) - 1])
    for step in steps:
        out += bytes(step)
    return out + bytes([0])


def hook(op, pick=0):
    return (HOOK, pick, op)


def operate(op, *args, pick=0):
    return (OPERATE, pick, op) + tuple(args)


SEEDS = {
    "failing_sata_conin": scenario(
        sata_drives=[sata(2, exceeded=True, name="X")],
        keys=[(0, ord("a"))],
        steps=[(START_DRIVER,), hook(INSTALL), hook(CHECK), (READY, 0)]),
    "failing_sata_smart_off": scenario(
        sata_drives=[sata(7, enabled=False, exceeded=True)],
        steps=[(START_DRIVER,), hook(CHECK)]),
    "deferred_warning": scenario(
        sata_drives=[sata(1, exceeded=True)], var_flags=8,
        steps=[(START_DRIVER,), hook(CHECK), (READY, 1), (READY, 1)]),
    "setup_switch_off": scenario(
        sata_drives=[sata(0, exceeded=True)], setup=(4, 0),
        steps=[(START_DRIVER,), hook(CHECK), (READY, 0)]),
    "nvme_scan_three": scenario(
        nvmes=[nvme(0x02), nvme(0), nvme(0x10, namespaces=(1, 2, 3), align=2)],
        steps=[(START_DRIVER,), (READY, 0), (READY, 0)]),
    "nvme_hooks": scenario(
        nvmes=[nvme(0x04)],
        steps=[(START_DRIVER,), hook(INSTALL), operate(2), operate(7), operate(4, 2, 2, 1), hook(CHECK),
               hook(UNINSTALL)]),
    "sata_operations": scenario(
        sata_drives=[sata(3, page=bytes(range(256)) * 2, log=0x5C)],
        steps=[(START_DRIVER,), hook(INSTALL), operate(0, 0), operate(1), operate(2), operate(3, 0xD2, 0xF1, 0),
               operate(4, 0xD5, 0x80, 1), operate(5, 0xD6, 0x81, 1), operate(6), operate(7), hook(UNINSTALL)]),
    "bridge_after_driver": scenario(
        nvmes=[nvme(0x04)], ata=[ata_disk(0, exceeded=True), ata_disk(2, child=False)],
        steps=[(START_DRIVER,), (START_BRIDGE,), (READY, 0), (UNLOAD,)]),
    "bridge_before_driver": scenario(
        nvmes=[nvme(0)], ata=[ata_disk(1, exceeded=True)], var_flags=8,
        steps=[(START_BRIDGE,), (START_DRIVER,), (READY, 1), (UNLOAD,)]),
    "bridge_arrivals": scenario(
        ata=[ata_disk(0), ata_disk(3, exceeded=True, child=False)],
        steps=[(START_DRIVER,), (START_BRIDGE,), (ARRIVE, NEW_NVME, 0x04), (ARRIVE, DISK_CHILD), (READY, 0),
               operate(2, pick=BRIDGE_RECORD), (UNLOAD,)]),
    "bridge_disconnect_reconnect": scenario(
        nvmes=[nvme(0x04), nvme(0)], ata=[ata_disk(0, exceeded=True), ata_disk(2)],
        steps=[(START_DRIVER,), (START_BRIDGE,), (DISCONNECT, 0, ATA_DRIVERS), (DISCONNECT, 0, NVME_PASS_THRU),
               (RECONNECT,), (DISCONNECT, 1, NVME_DISCONNECT), (DISCONNECT, 0, DISK_DISCONNECT), (READY, 0),
               (UNLOAD,)]),
    "bridge_untracked_disconnect": scenario(
        ata=[ata_disk(1, exceeded=True, child=False), ata_disk(4, child=False)],
        steps=[(START_DRIVER,), (START_BRIDGE,), (DISCONNECT, 0, ATA_DRIVERS), operate(2, pick=BRIDGE_RECORD),
               operate(7, pick=BRIDGE_RECORD + 1), (RECONNECT,), operate(2, pick=BRIDGE_RECORD), (UNLOAD,)]),
    "bridge_disconnect_before_driver": scenario(
        nvmes=[nvme(0x02)], ata=[ata_disk(0)], var_flags=8,
        steps=[(START_BRIDGE,), (START_DRIVER,), (DISCONNECT, 0, NVME_PASS_THRU), (RECONNECT,), (READY, 1),
               (UNLOAD,)]),
    "failed_allocation": scenario(
        sata_drives=[sata(2, exceeded=True)], failures=[(12, 0)],
        steps=[(START_DRIVER,), hook(INSTALL), hook(CHECK)]),
}


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: system_seeds.py OUT-DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, data in SEEDS.items():
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)


if __name__ == "__main__":
    main()

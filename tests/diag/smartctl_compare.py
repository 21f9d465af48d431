#!/usr/bin/env python3
"""Compares DiskSmartDiag's JSON with Debian's smartctl on the same pages.

diag_smartctl_test writes each case into a folder: the pages (identify.bin,
data.bin, thresholds.bin, logNN.bin) and tool.json, the tool's sections
rendered from them. This runs `smartctl -j -a -d ata` over each folder's
pages (through smartctl_pages_shim.c, built here and preloaded: smartctl is
run as a tool, its ATA ioctls answered from the files) and compares every
key both documents hold, and fails on a key the tool gives that smartctl
does not. Exit 0 when all agree, 1 with each difference listed, 77 when
smartctl or a C compiler is missing.

usage: smartctl_compare.py SHIM_SOURCE CASE_DIR...
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

SMARTCTL = "/usr/sbin/smartctl"
# Keys either side gives of its own (the tool's departures in
# docs/shell-tool.md): the program, the device, the clock, the exact
# standard revision.
OWN = ("smartctl", "json_format_version", "device", "local_time", "ata_version.string")


def flatten(value, prefix="", out=None):
    out = {} if out is None else out
    if isinstance(value, dict):
        for k, v in value.items():
            flatten(v, prefix + k + ".", out)
    elif isinstance(value, list):
        for i, v in enumerate(value):
            flatten(v, prefix + str(i) + ".", out)
    else:
        out[prefix[:-1]] = value
    return out


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 1
    compiler = shutil.which("cc") or shutil.which("clang") or shutil.which("gcc")
    if not os.access(SMARTCTL, os.X_OK) or compiler is None:
        print("smartctl or a C compiler missing: not compared")
        return 77
    version = subprocess.run([SMARTCTL, "--version"], capture_output=True, text=True).stdout.split()[:2]
    with tempfile.TemporaryDirectory() as tmp:
        shim = os.path.join(tmp, "shim.so")
        subprocess.run([compiler, "-shared", "-fPIC", "-O1", "-o", shim, sys.argv[1], "-ldl"], check=True)
        disk = os.path.join(tmp, "disk")
        open(disk, "wb").close()
        differences = compared = 0
        for case in sys.argv[2:]:
            env = dict(os.environ, DISKSMART_PAGES=case, LD_PRELOAD=shim)
            env.pop("ASAN_OPTIONS", None)
            run = subprocess.run([SMARTCTL, "-j", "-a", "-d", "ata", disk], env=env, capture_output=True, text=True)
            theirs = flatten(json.loads(run.stdout))
            with open(os.path.join(case, "tool.json")) as f:
                ours = flatten(json.load(f))
            name = os.path.basename(case)
            for key in sorted(set(ours) - set(theirs)):
                if not key.startswith(OWN):
                    differences += 1
                    print(f"{name}: {key}: tool {ours[key]!r}, not given by {' '.join(version)}")
            for key in sorted(set(ours) & set(theirs)):
                if key.startswith(OWN):
                    continue
                compared += 1
                if ours[key] != theirs[key]:
                    differences += 1
                    print(f"{name}: {key}: tool {ours[key]!r}, {' '.join(version)} {theirs[key]!r}")
        print(f"{len(sys.argv) - 2} cases, {compared} shared values, {differences} differ")
        return 1 if differences else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Boot OVMF (x86-64) or AAVMF (AArch64, --arch aa64) under QEMU with a folder
of EFI images and a generated startup.nsh.

Headless test mode (default): the serial console goes to a pipe, the log is
scanned for expected texts, keys can be sent at log markers, the shell script
ends with `reset -s`, and QEMU is killed at the hard timeout whatever happens.
Exit status: 0 when every expectation is met, 1 otherwise.

Interactive mode (--interactive): the serial console and the QEMU monitor are
on the terminal and the shell stays open; quit with `reset -s` or Ctrl-A X.
The runner passes the terminal's keys on to QEMU, rewriting the sequences
that common terminals send for F1 and the cursor keys into the ones the
firmware's serial terminal reads (TERMINAL_KEYS).

Options may also come from files: `qemu-run.py @tests/qemu/startup.args`
reads one or more options per line (shell quoting, `#` comments).
--expect, --expect-re, --reject, --expect-json-between, --expect-json-key,
--shell, --ahci-disk and --firmware each have a form for one machine only (--expect-aa64 ..., --shell-x64 ...), for what differs
between them (disk numbers, mapping names, device paths, SATA disks, which
AAVMF has no driver for); in order with the common ones.
Only the Python standard library is used (and, for --expect-screen, Debian's
python3-pyte).
"""
import argparse
import importlib.util
import json
import os
import re
import select
import shlex
import shutil
import signal
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

OVMF_DIRS = ["/usr/share/OVMF", "/usr/share/ovmf", "/usr/share/qemu"]
OVMF_PAIRS = [("OVMF_CODE_4M.fd", "OVMF_VARS_4M.fd"), ("OVMF_CODE.fd", "OVMF_VARS.fd")]
# Secure Boot on, Debian's test key ("snakeoil") enrolled.
OVMF_SECURE_PAIRS = [("OVMF_CODE_4M.snakeoil.fd", "OVMF_VARS_4M.snakeoil.fd")]
LOADER_PLAN = "DiskSmartLoader.txt"
# Debian's qemu-efi-aarch64: code and variable images of 64 MiB each, the size
# of QEMU's virt flash.
AAVMF_DIRS = ["/usr/share/AAVMF"]
AAVMF_PAIRS = [("AAVMF_CODE.fd", "AAVMF_VARS.fd")]

# The machines: QEMU, its Debian package, the firmware and where Debian puts
# it, F1 as the firmware's serial terminal reads it, the removable-media boot
# file, the default guest memory.
ARCHES = {
    "x64": dict(qemu="qemu-system-x86_64", package="qemu-system-x86", dirs=OVMF_DIRS, pairs=OVMF_PAIRS,
                firmware="OVMF", firmware_package="ovmf", f1="\x1b[M", boot_file="BOOTX64.EFI", memory="256"),
    "aa64": dict(qemu="qemu-system-aarch64", package="qemu-system-arm", dirs=AAVMF_DIRS, pairs=AAVMF_PAIRS,
                 firmware="AAVMF", firmware_package="qemu-efi-aarch64", f1="\x1bOP", boot_file="BOOTAA64.EFI",
                 memory="512"),
}
# The options that have a form for one machine only (--expect-aa64 ...).
PER_ARCH_OPTIONS = ["expect", "expect-re", "reject", "expect-json-between", "expect-json-key", "shell", "ahci-disk"]
# Their number of values (1 unless given here).
PER_ARCH_NARGS = {"expect-json-between": 2, "expect-json-key": 3}

# Keys as the firmware's serial terminal reads them (F1: OVMF's; AAVMF's in ARCHES).
KEYS = {
    "F1": "\x1b[M",
    "ESC": "\x1b",
    "ENTER": "\r",
    "SPACE": " ",
    "UP": "\x1b[A",
    "DOWN": "\x1b[B",
    "RIGHT": "\x1b[C",
    "LEFT": "\x1b[D",
}

# What common terminals send, and what the firmware's serial terminal reads
# for the same key: F1 from xterm-likes (ESC O P), rxvt and older xterms
# (ESC [ 1 1 ~) and the Linux console (ESC [ [ A); cursor keys in
# application mode (ESC O A...). Everything else passes unchanged.
TERMINAL_KEYS = {
    b"\x1bOP": KEYS["F1"].encode(),
    b"\x1b[11~": KEYS["F1"].encode(),
    b"\x1b[[A": KEYS["F1"].encode(),
    b"\x1bOA": KEYS["UP"].encode(),
    b"\x1bOB": KEYS["DOWN"].encode(),
    b"\x1bOC": KEYS["RIGHT"].encode(),
    b"\x1bOD": KEYS["LEFT"].encode(),
}


# F1 as a user's terminal sends it, for --via-terminal cases: {XTERM_F1}...
TERMINAL_KEY_NAMES = {"XTERM_F1": "\x1bOP", "RXVT_F1": "\x1b[11~", "LINUX_F1": "\x1b[[A"}


def firmware_keys(arch):
    """KEYS as the serial terminal of `arch`'s firmware reads them."""
    return dict(KEYS, F1=ARCHES[arch]["f1"])


def terminal_keys(arch):
    """TERMINAL_KEYS rewritten into the keys of `arch`'s firmware."""
    keys = firmware_keys(arch)
    by_value = {v.encode(): k for k, v in KEYS.items()}
    return {seq: keys[by_value[out]].encode() for seq, out in TERMINAL_KEYS.items()}


class KeyTranslator:
    """Rewrites TERMINAL_KEYS in a byte stream that may split them anywhere."""

    def __init__(self, table=None):
        self.table = TERMINAL_KEYS if table is None else table
        self.held = b""

    def feed(self, data):
        data = self.held + data
        self.held = b""
        out = bytearray()
        i = 0
        while i < len(data):
            if data[i] != 0x1B:
                out.append(data[i])
                i += 1
                continue
            rest = data[i:]
            match = next((k for k in self.table if rest.startswith(k)), None)
            if match is not None:
                out += self.table[match]
                i += len(match)
            elif any(k.startswith(rest) for k in self.table):
                self.held = rest  # the start of a sequence: wait for the rest
                break
            else:
                out.append(data[i])
                i += 1
        return bytes(out)

    def flush(self):
        """What is held back, as it came (a lone ESC, say)."""
        held, self.held = self.held, b""
        return held


# Marker the image folder carries so that startup.nsh finds its own file system.
TAG_FILE = "DISKSMRT.TAG"
# The shell's countdown before it runs startup.nsh; any key but ESC ends it.
COUNTDOWN_MARKER = "to skip startup.nsh"

ANSI_RE = re.compile(r"\x1b(\[[0-9;?=]*[A-Za-z]|[()][A-Za-z0-9]|[A-Za-z=>])")


def clean(text):
    """Serial text with terminal control sequences and carriage returns removed."""
    return ANSI_RE.sub("", text).replace("\r", "")


def parse_keys(text, keys=None):
    """Text to send: literal characters, {NAME} for a named key, {0xNN} for a byte."""
    table = keys or KEYS
    out = []
    for literal, name in re.findall(r"([^{]+)|\{([^}]*)\}", text):
        if literal:
            out.append(literal)
        elif name.upper() in table:
            out.append(table[name.upper()])
        elif name.upper() in TERMINAL_KEY_NAMES:
            out.append(TERMINAL_KEY_NAMES[name.upper()])
        elif re.fullmatch(r"0x[0-9a-fA-F]{1,2}", name):
            out.append(chr(int(name, 16)))
        else:
            raise ValueError(f"unknown key {{{name}}} in {text!r}")
    return "".join(out)


class ArgsFileParser(argparse.ArgumentParser):
    def convert_arg_line_to_args(self, arg_line):
        return shlex.split(arg_line, comments=True)


class ForArch(argparse.Action):
    """--OPTION-ARCH VALUE: VALUE goes into OPTION's list marked with ARCH, in
    order with the common values; for_arch() keeps those of the machine booted."""

    def __call__(self, parser, namespace, values, option_string=None):
        setattr(namespace, self.dest, list(getattr(namespace, self.dest) or []) + [(self.const, values)])


def for_arch(args):
    """The per-machine values of PER_ARCH_OPTIONS: those of args.arch kept, unmarked; --firmware-ARCH."""
    for option in PER_ARCH_OPTIONS:
        dest = option.replace("-", "_")
        values = []
        for v in getattr(args, dest):
            if not isinstance(v, tuple):
                values.append(v)
            elif v[0] == args.arch:
                values.append(v[1])
        setattr(args, dest, values)
    args.firmware = getattr(args, f"firmware_{args.arch}") or args.firmware


# A --send-at-screen entry in the list of sends.
DEBIAN_PYTHON = "/usr/bin/python3"
SCREEN = "screen"


class ScreenSend(argparse.Action):
    """--send-at-screen (TEXT, KEYS) and --screen-at (TEXT, no keys) among the sends."""

    def __call__(self, parser, namespace, values, option_string=None):
        items = getattr(namespace, self.dest) or []
        items.append((SCREEN, *values) if isinstance(values, list) else (SCREEN, values, None))
        setattr(namespace, self.dest, items)


class Terminal:
    """What a terminal shows of the serial output: 80 x 25 characters (as
    OVMF's and AAVMF's serial consoles draw the setup), or another size, by
    Debian's python3-pyte, a VT100 emulator; bytes as a PC-ANSI terminal reads
    them (code page 437: the setup's box lines); rows without their trailing
    blanks."""

    def __init__(self, columns=80, rows=25):
        try:
            import pyte
        except ImportError:
            raise SystemExit("qemu-run: the screen options need Debian's python3-pyte")
        self.screen = pyte.Screen(columns, rows)
        self.stream = pyte.Stream(self.screen)
        self.changed = time.monotonic()

    def feed(self, data):
        self.stream.feed(data.decode("cp437"))
        self.changed = time.monotonic()

    def text(self):
        return "\n".join(line.rstrip() for line in self.screen.display)


def build_parser():
    p = ArgsFileParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter,
                       fromfile_prefix_chars="@")
    # Checked in parse_args, so that a wrong machine gets one line, not the usage.
    p.add_argument("--arch", default="x64", metavar="{" + ",".join(sorted(ARCHES)) + "}",
                   help="x64: OVMF on q35 (the default); aa64: AAVMF on virt (no AHCI driver there, so no "
                        "--ahci-disk; no graphics console, so no --screendump)")
    p.add_argument("--image-dir", default="build/efi",
                   help="folder where --load/--run/--copy names without a slash are found (default build/efi)")
    p.add_argument("--load", action="append", default=[], metavar="IMAGE",
                   help="copy IMAGE to the disk and `load` it (a driver); repeatable, in order; "
                        "the shell must report its load as a success")
    p.add_argument("--no-load-check", action="store_true",
                   help="do not require the --load images to load successfully")
    p.add_argument("--run", action="append", default=[], metavar="IMAGE",
                   help="copy IMAGE to the disk and run it (an application) after the loads; repeatable; "
                        "words after the image's name are its command line (\"App.efi -x 1\")")
    p.add_argument("--f1-timeout", type=int, metavar="SECONDS",
                   help="set the F1 wait's time-out in the disk's copy of DiskSmartDxe.efi (scripts/f1-timeout.py)")
    p.add_argument("--secure-boot", action="store_true",
                   help="Debian's Secure Boot OVMF with its test key enrolled (q35 smm=on, secure flash)")
    p.add_argument("--boot-loader", metavar="IMAGE",
                   help="put IMAGE on the disk as \\EFI\\BOOT\\BOOTX64.EFI (BOOTAA64.EFI), which the firmware boots")
    p.add_argument("--loader-step", action="append", default=[], metavar="LINE",
                   help=f"a line of \\{LOADER_PLAN}, the plan of DiskSmartLoader.efi (tests/efi/loader/)")
    p.add_argument("--sign", nargs=2, metavar=("KEY", "CERT"),
                   help="sign every image put on the disk (scripts/sign.sh); --sign-pass gives the key's pass phrase")
    p.add_argument("--sign-pass", default="", metavar="TEXT", help="the signing key's pass phrase")
    p.add_argument("--copy-unsigned", nargs=2, action="append", default=[], metavar=("IMAGE", "NAME"),
                   help="copy IMAGE to the disk as NAME, after the signing")
    p.add_argument("--setup-file", choices=["on", "off"],
                   help="write Setup.var to the disk: the \"Setup\" variable (4929 bytes, NV+BS+RT, switch byte "
                        "4501 on or off) in the shell's dmpstore format, for `dmpstore -all -l Setup.var` (setvar "
                        "cannot write that many bytes in one line)")
    p.add_argument("--copy", action="append", default=[], metavar="FILE",
                   help="copy FILE to the disk without running it")
    p.add_argument("--shell", action="append", default=[], metavar="LINE",
                   help="extra shell line, run after the loads and runs")
    p.add_argument("--device", action="append", default=[], metavar="ARGS",
                   help="extra -device, e.g. nvme,serial=N1,drive=d1,smart_critical_warning=2")
    p.add_argument("--drive", action="append", default=[], metavar="ARGS",
                   help="extra -drive, e.g. id=d1,if=none,format=raw,file=@TMP@/d1.img")
    p.add_argument("--blank-disk", action="append", default=[], metavar="NAME:MIB",
                   help="create an empty raw disk @TMP@/NAME.img of MIB MiB (for --drive)")
    p.add_argument("--ahci-disk", action="append", default=[], metavar="NAME:MIB[:DEVICE-OPTIONS]",
                   help="blank disk of MIB MiB on the q35 AHCI controller (ide-hd on ide.N); options go to "
                        "-device ide-hd (e.g. rotation_rate=7200)")
    p.add_argument("--nvme-disk", action="append", default=[], metavar="NAME:MIB[:DEVICE-OPTIONS]",
                   help="NVMe controller with a blank namespace of MIB MiB; options go to -device nvme "
                        "(e.g. smart_critical_warning=2), except namespaces=N: N namespaces of MIB MiB each")
    p.add_argument("--boot-order", metavar="DEVICES",
                   help="the boot order QEMU gives the firmware, comma-separated: esp (QEMU's FAT disk with the "
                        "images, on AHCI port 0; aa64: on virtio) and names of --ahci-disk/--nvme-disk disks, "
                        "bootindex 0, 1, ... in that order; with a boot order OVMF (and AAVMF) connects only the "
                        "devices it names")
    p.add_argument("--kernel", metavar="FILE",
                   help="direct kernel boot: QEMU's -kernel FILE (QEMU's kernel loader goes into the boot order); "
                        "a relative path is taken from --image-dir")
    p.add_argument("--initrd", metavar="FILE", help="QEMU's -initrd FILE, for --kernel")
    p.add_argument("--append", metavar="TEXT", help="the kernel's command line (default with --kernel: console=ttyS0)")
    p.add_argument("--linux-init", metavar="FILE",
                   help="boot Debian's kernel (linux-image-amd64) straight from the firmware with a small "
                        "initramfs whose /init runs the shell text of FILE (relative: from here, else from the "
                        "tree's root) after mounting proc, sysfs, devtmpfs "
                        "and efivarfs, then powers off (scripts/make-initramfs.py; kernel and initramfs cached in "
                        "IMAGE-DIR/linux/); sets --kernel and --initrd")
    p.add_argument("--qemu-arg", action="append", default=[], metavar="ARG",
                   help="any further QEMU argument (one word each)")
    p.add_argument("--send-at", nargs=2, action="append", default=[], dest="sends", metavar=("MARKER", "KEYS"),
                   help="when MARKER appears in the log (after the previous marker), send KEYS "
                        "over serial: text, {F1} {ESC} {ENTER} {SPACE} {UP}..., {0xNN}; the log gets a line "
                        "\"[qemu-run: sent KEYS]\" there")
    p.add_argument("--send-after", nargs=3, action="append", dest="sends", metavar=("MARKER", "SECONDS", "KEYS"),
                   help="like --send-at, SECONDS after MARKER appeared (in order with the --send-at ones)")
    p.add_argument("--send-at-screen", nargs=2, action=ScreenSend, dest="sends", metavar=("TEXT", "KEYS"),
                   help="like --send-at, once the serial console as a terminal shows it (python3-pyte) "
                        "holds TEXT; for the firmware's setup pages, which draw with escape sequences")
    p.add_argument("--screen-at", action=ScreenSend, dest="sends", metavar="TEXT",
                   help="in order with the sends: once the terminal's screen holds TEXT and its output has "
                        "paused for a second, its rows go into the log between \"[qemu-run: screen]\" and "
                        "\"[qemu-run: screen end]\" lines (for --expect-re); after the last of the sends, QEMU is "
                        "stopped and the run ends")
    p.add_argument("--screendump", nargs=2, metavar=("MARKER", "FILE"),
                   help="headless: when MARKER appears in the log, save the graphics console as FILE "
                        "(PNG when FILE ends in .png, else PPM) through the QEMU monitor")
    p.add_argument("--expect", action="append", default=[], metavar="TEXT",
                   help="TEXT must appear in the cleaned log")
    p.add_argument("--expect-re", action="append", default=[], metavar="REGEX",
                   help="REGEX must match the cleaned log")
    p.add_argument("--reject", action="append", default=[], metavar="TEXT",
                   help="TEXT must not appear in the cleaned log")
    p.add_argument("--expect-json-between", nargs=2, action="append", default=[], metavar=("BEGIN", "END"),
                   help="the cleaned log between the first line holding BEGIN and the next line holding END "
                        "(e.g. a file the shell's type printed between two echo lines) must parse as JSON")
    p.add_argument("--os-report", nargs=2, metavar=("BEGIN", "END"),
                   help="the bytes the guest printed in hexadecimal (od -An -tx1) between a line holding BEGIN "
                        "and one holding END (its efivarfs file of DiskSmartReport) go into a file that "
                        "os/disksmart-report reads, with --file and with --file --json; each run's exit status "
                        "(\"[qemu-run: disksmart-report exit N]\", \"[qemu-run: disksmart-report --json exit N]\") "
                        "and output are added to the cleaned log before the expectations are checked")
    p.add_argument("--os-report-sys", nargs=2, metavar=("BEGIN", "END"),
                   help="for --os-report: the guest's /sys directories listed one a line (/sys/devices/...) "
                        "between a line holding BEGIN and one holding END are made in an empty tree that the "
                        "reader takes as /sys, so that it names the guest's devices")
    p.add_argument("--expect-json-key", nargs=3, action="append", default=[], metavar=("BEGIN", "END", "PATH"),
                   help="that JSON must hold PATH: keys and array indexes joined by dots (nvme_namespaces.1.id); "
                        "PATH=VALUE: and the value there must equal VALUE, read as JSON")
    p.add_argument("--no-skip-countdown", action="store_true",
                   help="wait out the shell's 5 s countdown instead of ending it with a key")
    p.add_argument("--timeout", type=float, default=120, help="hard limit in seconds (default 120)")
    p.add_argument("--log", help="write the raw serial log here (default: a file in the temporary folder)")
    p.add_argument("--memory", help="guest memory in MiB (default 256; aa64: 512)")
    p.add_argument("--ovmf-code", default=os.environ.get("OVMF_CODE"), help="OVMF code image")
    p.add_argument("--ovmf-vars", default=os.environ.get("OVMF_VARS"), help="OVMF variable store template")
    p.add_argument("--first-boot", action="append", default=[], metavar="LINE",
                   help="shell line for a boot of OVMF's own code image before the one checked, on the same "
                        "variable store and disks (a variable it stores is there from the start of the "
                        "checked boot); repeatable")
    p.add_argument("--firmware", metavar="FILE",
                   help="boot this code image (OVMF's with drivers built in, `make firmware`) instead of "
                        "--ovmf-code; a relative path is taken from --image-dir")
    for arch in ARCHES:
        p.add_argument(f"--firmware-{arch}", dest=f"firmware_{arch}", metavar="FILE",
                       help=f"as --firmware, on {arch} only (each machine's image of `make firmware`)")
    p.add_argument("--qemu", default=os.environ.get("QEMU"),
                   help="the QEMU program (default qemu-system-x86_64; aa64: qemu-system-aarch64)")
    p.add_argument("--interactive", action="store_true",
                   help="serial console and monitor on this terminal, shell left open")
    p.add_argument("--via-terminal", action="store_true",
                   help="headless test of the interactive mode: the runner itself runs --interactive on a "
                        "pseudo-terminal, keys are typed there ({XTERM_F1} {RXVT_F1} {LINUX_F1} as terminals "
                        "send F1) and its output is checked; the shell stays open, so a case ends it")
    p.add_argument("--terminal-size", metavar="COLUMNSxROWS",
                   help="--via-terminal: the pseudo-terminal's size (default: none set, which the interactive "
                        "runner takes for no terminal size)")
    p.add_argument("--expect-screen", action="append", default=[], metavar="REGEX",
                   help="--via-terminal with --terminal-size: what the terminal shows at the end (the bytes that "
                        "came out played into a terminal of that size by Debian's python3-pyte; rows joined by "
                        "new lines, trailing blanks dropped) must match REGEX")
    p.add_argument("--keep", action="store_true", help="keep the temporary folder")
    p.add_argument("--name", default="qemu", help="name shown in the result line")
    for option in PER_ARCH_OPTIONS:
        for arch in ARCHES:
            nargs = PER_ARCH_NARGS.get(option)
            p.add_argument(f"--{option}-{arch}", dest=option.replace("-", "_"), action=ForArch, const=arch,
                           nargs=nargs, metavar="VALUE", help=f"as --{option}, on {arch} only")
    return p


def find_ovmf(args, pairs=OVMF_PAIRS):
    """The code image to boot and the variable store template; args.base_code
    is the code image without --firmware."""
    code, vars_ = find_ovmf_pair(args, pairs)
    args.base_code = code
    if args.firmware:
        code = os.path.join(args.image_dir, args.firmware)
        if not os.path.isfile(code):
            # The images of fixed values come from their own target.
            made_by = ("cmake --build --preset efi --target firmware-variants"
                       if "firmware-variants" in code.split(os.sep) else "make firmware")
            raise SystemExit(f"qemu-run: firmware image {code} not found ({made_by})")
        code = os.path.abspath(code)
    return code, vars_


def find_ovmf_pair(args, pairs=OVMF_PAIRS):
    if args.ovmf_code and args.ovmf_vars:
        return args.ovmf_code, args.ovmf_vars
    machine = ARCHES[args.arch]
    for d in machine["dirs"]:
        for code, vars_ in pairs:
            c, v = os.path.join(d, code), os.path.join(d, vars_)
            if os.path.isfile(c) and os.path.isfile(v):
                return args.ovmf_code or c, args.ovmf_vars or v
    raise SystemExit(f"qemu-run: {machine['firmware']} not found (install the Debian package "
                     f"{machine['firmware_package']}, or set OVMF_CODE/OVMF_VARS)")


def first_boot(args, cmd, log_path):
    """Boots OVMF's own code image with a script of the --first-boot lines
    (QEMU ends at its `reset -s`), then puts the checked boot's script in place."""
    first = argparse.Namespace(**vars(args))
    first.name = f"{args.name} first boot"
    first.load, first.run, first.shell, first.firmware = [], [], args.first_boot, None
    first.sends, first.screendump, first.expect_re, first.reject = [], None, [], []
    first.expect = ["qemu-run: script done"]
    first.os_report = None
    first.interactive = first.via_terminal = False
    startup = os.path.join(args.tmp, "fat", "startup.nsh")
    with open(startup, "w", newline="") as f:
        f.write(startup_script(first))
    code_drive = next(i for i, a in enumerate(cmd) if a.startswith("if=pflash,format=raw,unit=0,"))
    first_cmd = list(cmd)
    first_cmd[code_drive] = f"if=pflash,format=raw,unit=0,readonly=on,file={args.base_code}"
    # The first boot runs the shell's script, not the checked boot's kernel.
    for option in ("-kernel", "-initrd", "-append"):
        while option in first_cmd:
            at = first_cmd.index(option)
            del first_cmd[at:at + 2]
    if "-nographic" in first_cmd:  # the interactive machine, headless for this boot
        at = first_cmd.index("-nographic")
        first_cmd[at:at + 1] = ["-display", "none", "-monitor", "none", "-serial", "stdio"]
    status = run_headless(first, first_cmd, log_path + ".first-boot")
    with open(startup, "w", newline="") as f:
        f.write(startup_script(args))
    return status


def run_image(run):
    """The image of a --run value, without its command line."""
    return run.split(None, 1)[0]


def startup_script(args):
    """The shell script: find our file system, load drivers, run applications."""
    lines = ["@echo -off"]
    # Interactive: the text mode that fits this terminal (console_mode()).
    if args.interactive and getattr(args, "console_mode", None):
        lines.append("mode %d %d" % args.console_mode)
    # The file system number depends on the other disks present; the tag file marks ours.
    for n in range(10):
        lines.append(f"if exist fs{n}:\\{TAG_FILE} then")
        lines.append(f"  fs{n}:")
        lines.append("endif")
    lines.append(f"if not exist {TAG_FILE} then")
    lines.append("  echo \"qemu-run: image folder not found\"")
    if not args.interactive:
        lines.append("  reset -s")
    lines.append("endif")
    for image in args.load:
        lines.append(f"load {os.path.basename(image)}")
    for run in args.run:
        image, *command_line = run.split(None, 1)
        lines.append(" ".join([os.path.basename(image)] + command_line))
    lines.extend(args.shell)
    if args.interactive:
        lines.append("echo \"Firmware shell. Quit QEMU with: reset -s   (or Ctrl-A X)\"")
    else:
        lines.append("echo \"qemu-run: script done\"")
        lines.append("reset -s")
    return "\r\n".join(lines) + "\r\n"


# The "Setup" variable's GUID, in the byte order of its stored form.
SETUP_GUID_BYTES = bytes.fromhex("43D687ECA4EBB54BA1E53F3E36B20DA9")


def setup_variable_file(on):
    """One variable in the format of the shell's `dmpstore -s`: name size, data size, name, GUID,
    attributes, data, then the CRC-32 of all of it."""
    name = "Setup\0".encode("utf-16-le")
    data = bytearray(4929)
    data[4501] = 1 if on else 0
    record = struct.pack("<II", len(name), len(data)) + name + SETUP_GUID_BYTES + struct.pack("<I", 7) + data
    return record + struct.pack("<I", zlib.crc32(record) & 0xFFFFFFFF)


def prepare(args, tmp):
    fat = os.path.join(tmp, "fat")
    os.makedirs(fat)
    for name in args.load + [run_image(r) for r in args.run] + args.copy:
        src = name if os.sep in name else os.path.join(args.image_dir, name)
        if not os.path.isfile(src):
            raise SystemExit(f"qemu-run: image {src} not found (build the efi preset first)")
        shutil.copy(src, os.path.join(fat, os.path.basename(name)))
    if args.f1_timeout is not None:
        image = os.path.join(args.image_dir, "DiskSmartDxe.efi")
        copy = os.path.join(fat, "DiskSmartDxe.efi")
        if not os.path.isfile(copy):
            raise SystemExit("qemu-run: --f1-timeout needs DiskSmartDxe.efi on the disk")
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "f1-timeout.py")
        if subprocess.call([sys.executable, tool, "--map", os.path.splitext(image)[0] + ".map",
                            "set", copy, str(args.f1_timeout), copy + ".new"]) != 0:
            raise SystemExit("qemu-run: could not set the F1 time-out")
        os.replace(copy + ".new", copy)
    if args.boot_loader:
        src = args.boot_loader if os.sep in args.boot_loader else os.path.join(args.image_dir, args.boot_loader)
        shutil.copy(src, os.path.join(fat, os.path.basename(args.boot_loader)))
    if args.sign:
        # Signed beside the disk, then put in place of the unsigned copies.
        signed = os.path.join(tmp, "signed")
        tool = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sign.sh")
        if subprocess.call(["bash", tool, args.sign[0], args.sign[1], fat, signed],
                           env=dict(os.environ, KEY_PASS=args.sign_pass), stdout=subprocess.DEVNULL) != 0:
            raise SystemExit("qemu-run: signing failed")
        for name in os.listdir(signed):
            os.replace(os.path.join(signed, name), os.path.join(fat, name))
    if args.boot_loader:
        os.makedirs(os.path.join(fat, "EFI", "BOOT"))
        shutil.copy(os.path.join(fat, os.path.basename(args.boot_loader)),
                    os.path.join(fat, "EFI", "BOOT", ARCHES[args.arch]["boot_file"]))
    if args.loader_step:
        with open(os.path.join(fat, LOADER_PLAN), "w", newline="") as f:
            f.write("".join(line + "\r\n" for line in args.loader_step))
    for image, name in args.copy_unsigned:
        shutil.copy(image if os.sep in image else os.path.join(args.image_dir, image), os.path.join(fat, name))
    if args.setup_file:
        with open(os.path.join(fat, "Setup.var"), "wb") as f:
            f.write(setup_variable_file(args.setup_file == "on"))
    with open(os.path.join(fat, TAG_FILE), "w") as f:
        f.write("DiskSmartDxe test disk\n")
    with open(os.path.join(fat, "startup.nsh"), "w", newline="") as f:
        f.write(startup_script(args))

    if args.linux_init:
        linux_boot_files(args)

    code, vars_template = find_ovmf(args, OVMF_SECURE_PAIRS if args.secure_boot else ARCHES[args.arch]["pairs"])
    vars_copy = os.path.join(tmp, "OVMF_VARS.fd")
    shutil.copy(vars_template, vars_copy)
    os.chmod(vars_copy, 0o644)

    def sub(s):
        return s.replace("@TMP@", tmp)

    flash = ["-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
             "-drive", f"if=pflash,format=raw,unit=1,file={vars_copy}"]
    boot_order = [d for d in (args.boot_order or "").split(",") if d]
    known = {"esp"} | {t.split(":", 1)[0] for t in args.ahci_disk + args.nvme_disk}
    for device in boot_order:
        if device not in known or boot_order.count(device) > 1:
            raise SystemExit(f"qemu-run: --boot-order: {device!r} is not a disk of this machine, or named twice")
    if args.arch == "aa64" and args.kernel:
        raise SystemExit("qemu-run: --kernel is for x64 (OVMF) machines")

    def bootindex(name):
        return f",bootindex={boot_order.index(name)}" if name in boot_order else ""

    if args.arch == "aa64":
        # The image folder on virtio (the bus AAVMF boots from); without the
        # boot-menu option AAVMF waits about 5 s in its boot manager.
        cmd = [args.qemu, "-machine", "virt", "-cpu", "cortex-a57", "-accel", "tcg", "-m", args.memory,
               "-no-reboot", "-nic", "none"] + flash + [
               "-drive", f"if=none,id=esp,format=raw,file=fat:rw:{fat}",
               "-device", f"virtio-blk-pci,drive=esp{bootindex('esp')}",
               "-boot", "menu=on,splash-time=0"]
    else:
        cmd = [args.qemu, "-machine", "q35,smm=on" if args.secure_boot else "q35", "-accel", "tcg", "-m", args.memory,
               "-no-reboot", "-nic", "none"] + flash
        if "esp" in boot_order:
            cmd += ["-drive", f"id=esp,if=none,format=raw,file=fat:rw:{fat}",
                    "-device", f"ide-hd,drive=esp,bus=ide.0{bootindex('esp')}"]
        else:
            cmd += ["-drive", f"format=raw,file=fat:rw:{fat}"]
    if args.kernel:
        cmd += ["-kernel", in_image_dir(args, args.kernel)]
        if args.initrd:
            cmd += ["-initrd", in_image_dir(args, args.initrd)]
        cmd += ["-append", args.append if args.append is not None else "console=ttyS0"]
    if args.secure_boot:
        # The variable store is written only from SMM.
        cmd += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    if args.interactive:
        cmd += ["-nographic"]
    else:
        monitor = f"unix:{monitor_socket(tmp)},server=on,wait=off" if args.screendump else "none"
        cmd += ["-display", "none", "-monitor", monitor, "-serial", "stdio"]

    def blank(name, mib):
        path = os.path.join(tmp, f"{name}.img")
        with open(path, "wb") as f:
            f.truncate(int(mib) * 1024 * 1024)
        return path

    for text in args.blank_disk:
        name, mib = text.split(":", 1)
        blank(name, mib)
    # On q35's AHCI controller the fat disk takes port 0 and the default CD-ROM port 2.
    free_ports = [1, 3, 4, 5]
    if len(args.ahci_disk) > len(free_ports):
        raise SystemExit(f"qemu-run: at most {len(free_ports)} --ahci-disk")
    for i, text in zip(free_ports, args.ahci_disk):
        name, mib, *opts = text.split(":", 2)
        extra = "".join("," + o for o in (opts[0].split(",") if opts else []) if o)
        cmd += ["-drive", f"id={name},if=none,format=raw,file={blank(name, mib)}",
                "-device", f"ide-hd,drive={name},bus=ide.{i}{extra}{bootindex(name)}"]
    for text in args.nvme_disk:
        name, mib, *opts = text.split(":", 2)
        options = [o for o in (opts[0].split(",") if opts else []) if o]
        namespaces = [o for o in options if o.startswith("namespaces=")]
        options = [o for o in options if not o.startswith("namespaces=")]
        extra = "".join("," + o for o in options)
        if not namespaces:
            cmd += ["-drive", f"id={name},if=none,format=raw,file={blank(name, mib)}",
                    "-device", f"nvme,serial={name},drive={name}{extra}{bootindex(name)}"]
            continue
        # A controller of its own with namespace devices on its bus, ids 1 to N.
        count = int(namespaces[-1].split("=", 1)[1])
        if not 1 <= count <= 32:
            raise SystemExit(f"qemu-run: namespaces={count}: 1 to 32")
        cmd += ["-device", f"nvme,id={name},serial={name}{extra}{bootindex(name)}"]
        for nsid in range(1, count + 1):
            ns = f"{name}n{nsid}"
            cmd += ["-drive", f"id={ns},if=none,format=raw,file={blank(ns, mib)}",
                    "-device", f"nvme-ns,drive={ns},bus={name},nsid={nsid}"]
    for d in args.drive:
        cmd += ["-drive", sub(d)]
    for d in args.device:
        cmd += ["-device", sub(d)]
    cmd += [sub(a) for a in args.qemu_arg]
    return cmd


def in_image_dir(args, path):
    """A path of the command line: absolute, or taken from --image-dir."""
    path = path if os.path.isabs(path) else os.path.join(args.image_dir, path)
    if not os.path.isfile(path):
        raise SystemExit(f"qemu-run: {path} not found")
    return os.path.abspath(path)


def linux_boot_files(args):
    """--linux-init: Debian's kernel and an initramfs running FILE, made (once) by scripts/make-initramfs.py."""
    here = os.path.dirname(os.path.abspath(__file__))
    tool = os.path.join(here, "make-initramfs.py")
    body = args.linux_init
    if not os.path.isabs(body) and not os.path.isfile(body):
        body = os.path.join(os.path.dirname(here), body)  # from the tree's root
    result = subprocess.run([sys.executable, tool, "--init", body,
                             "--cache", os.path.join(args.image_dir, "linux")], stdout=subprocess.PIPE, text=True)
    if result.returncode != 0:
        raise SystemExit("qemu-run: --linux-init: no kernel and initramfs (scripts/make-initramfs.py failed)")
    made = dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)
    args.kernel = args.kernel or made["kernel"]
    args.initrd = args.initrd or made["initrd"]


def monitor_socket(tmp):
    return os.path.join(tmp, "monitor.sock")


def ppm_to_png(ppm_path, png_path):
    """A binary PPM (P6, 8 bits) written again as an RGB PNG."""
    data = open(ppm_path, "rb").read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos) + 1
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    magic, width, height, maxval = fields[0], int(fields[1]), int(fields[2]), int(fields[3])
    if magic != b"P6" or maxval != 255:
        raise ValueError(f"{ppm_path}: not an 8-bit binary PPM")
    pixels = data[pos + 1:pos + 1 + width * height * 3]
    rows = b"".join(b"\x00" + pixels[y * width * 3:(y + 1) * width * 3] for y in range(height))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)

    with open(png_path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def screendump(tmp, target):
    """The graphics console through the monitor, as `target`; an error text or None."""
    ppm = os.path.join(tmp, "screen.ppm")
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as mon:
            mon.settimeout(10)
            mon.connect(monitor_socket(tmp))
            mon.sendall(f"screendump {ppm}\n".encode())
            # The monitor answers with its prompt once the command has run.
            deadline, answer = time.monotonic() + 10, b""
            while time.monotonic() < deadline and answer.count(b"(qemu)") < 2:
                answer += mon.recv(4096)
    except OSError as e:
        return f"monitor: {e}"
    if not os.path.isfile(ppm):
        return "the monitor wrote no picture"
    os.makedirs(os.path.dirname(os.path.abspath(target)), exist_ok=True)
    if target.endswith(".png"):
        ppm_to_png(ppm, target)
    else:
        shutil.copy(ppm, target)
    return None


def die_with_parent():
    """In the child: Linux sends it SIGKILL should the runner itself be killed."""
    try:
        import ctypes
        PR_SET_PDEATHSIG = 1
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_PDEATHSIG, signal.SIGKILL)
    except (OSError, AttributeError):
        pass


def interactive_command(args):
    """This runner in interactive mode with the machine and disk of `args`."""
    cmd = [sys.executable, os.path.abspath(__file__), "--interactive", "--arch", args.arch,
           "--image-dir", args.image_dir, "--memory", args.memory, "--qemu", args.qemu]
    if args.firmware:
        cmd += ["--firmware", os.path.abspath(os.path.join(args.image_dir, args.firmware))]
    if args.ovmf_code:
        cmd += ["--ovmf-code", args.ovmf_code]
    if args.ovmf_vars:
        cmd += ["--ovmf-vars", args.ovmf_vars]
    if getattr(args, "setup_file", None):
        cmd += ["--setup-file", args.setup_file]
    for option in ("boot_order", "kernel", "initrd", "append", "linux_init"):
        value = getattr(args, option, None)
        if value is not None:
            cmd.append(f"--{option.replace('_', '-')}={value}")
    for option in ("load", "run", "copy", "shell", "device", "drive", "blank_disk", "ahci_disk", "nvme_disk",
                   "qemu_arg", "first_boot"):
        for value in getattr(args, option):
            cmd.append(f"--{option.replace('_', '-')}={value}")
    return cmd


ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
NOTE_WAIT = 0.5  # seconds a key note waits for the firmware to end its line


def run_headless(args, cmd, log_path):
    # (marker, keys, required, delay, text): the countdown key is a shortcut, not a requirement.
    # (..., on_screen): a --send-at-screen marker is looked for on the terminal's screen.
    # A --screen-at is a send without keys (None).
    sends = []
    for entry in args.sends or []:
        on_screen = entry[0] is SCREEN
        if on_screen:
            entry = entry[1:]
        marker, delay, text = (entry[0], "0", entry[1]) if len(entry) == 2 else entry
        keys = None if text is None else parse_keys(text, firmware_keys(args.arch))
        sends.append((marker, keys, True, float(delay), text, on_screen))
    setup_screen = Terminal() if any(s[5] for s in sends) else None
    stopped = False  # by the run, after a --screen-at with nothing after it
    # With drivers in the firmware, keys may be wanted during boot, before the
    # shell's countdown: the countdown key then goes on its own, not first.
    countdown_alone = not args.no_skip_countdown and bool(args.firmware)
    if not args.no_skip_countdown and not countdown_alone:
        sends.insert(0, (COUNTDOWN_MARKER, KEYS["SPACE"], False, 0.0, None, False))
    send_due = None  # when the first of `sends` goes, once its marker was seen
    dump = list(args.screendump) if args.screendump else None  # [marker, file] until taken
    dump_failure = None
    raw = bytearray()
    shown = bytearray()  # what came through the terminal alone, without the runner's notes
    searched_from = 0
    start = time.monotonic()
    log = open(log_path, "wb")  # written as the serial output arrives
    terminal = None
    if args.via_terminal:
        # The interactive runner on a pseudo-terminal: what it prints (QEMU's
        # output and its own) comes back on the terminal's other side.
        import pty
        terminal, child_side = pty.openpty()
        if args.terminal_size:
            import fcntl
            import termios
            columns, rows = terminal_geometry(args.terminal_size)
            fcntl.ioctl(child_side, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        proc = subprocess.Popen(interactive_command(args), stdin=child_side, stdout=child_side, stderr=child_side,
                                start_new_session=True, preexec_fn=die_with_parent)
        os.close(child_side)

        def write_keys(data):
            os.write(terminal, data)
    else:
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=die_with_parent)

        def write_keys(data):
            proc.stdin.write(data)
            proc.stdin.flush()
    timed_out = False
    stderr = b""
    # Where keys went in is noted in the log at the next line end, never inside
    # a line the firmware is still printing (expectations match whole lines).
    # A line that stays open is noted after NOTE_WAIT seconds all the same.
    pending_note = b""
    pending_since = 0.0

    def put(data):
        raw.extend(data)
        log.write(data)
        log.flush()

    def note_pending(now):
        nonlocal pending_note
        if pending_note and now - pending_since >= NOTE_WAIT:
            put(b"\r\n" + pending_note)
            pending_note = b""

    try:
        if terminal is not None:
            out_fd, err_fd = terminal, None
            open_fds = {terminal}
        else:
            out_fd, err_fd = proc.stdout.fileno(), proc.stderr.fileno()
            open_fds = {out_fd, err_fd}
        while open_fds:
            remaining = args.timeout - (time.monotonic() - start)
            if remaining <= 0:
                timed_out = True
                break
            waiting = send_due is not None or pending_note
            ready, _, _ = select.select(list(open_fds), [], [], min(remaining, 0.05 if waiting else 0.5))
            for fd in ready:
                try:
                    chunk = os.read(fd, 65536)
                except OSError:  # a pseudo-terminal whose other side has closed
                    chunk = b""
                if not chunk:
                    open_fds.discard(fd)
                elif fd == out_fd:
                    shown.extend(chunk)
                    end = chunk.find(b"\n") if pending_note else -1
                    if end >= 0:
                        put(chunk[:end + 1] + pending_note)
                        pending_note, chunk = b"", chunk[end + 1:]
                    put(chunk)
                    if setup_screen is not None:
                        setup_screen.feed(chunk)
                else:
                    stderr += chunk
            if countdown_alone and COUNTDOWN_MARKER in clean(raw[-4096:].decode("utf-8", "replace")):
                countdown_alone = False
                try:
                    write_keys(KEYS["SPACE"].encode("latin-1"))
                except OSError:
                    pass
            if sends and send_due is None and sends[0][5]:
                if sends[0][0] in setup_screen.text():
                    send_due = time.monotonic() + sends[0][3]
            elif sends and send_due is None:
                text = clean(raw.decode("utf-8", "replace"))
                pos = text.find(sends[0][0], searched_from)
                if pos >= 0:
                    searched_from = pos + len(sends[0][0])
                    send_due = time.monotonic() + sends[0][3]
            if send_due is not None and sends[0][1] is None:
                if time.monotonic() - setup_screen.changed < 1.0:
                    continue
                sends.pop(0)
                send_due = None
                put(f"\r\n[qemu-run: screen]\r\n{setup_screen.text()}\r\n[qemu-run: screen end]\r\n"
                    .encode("utf-8"))
                if not sends:
                    stopped = True
                    break
            if dump and dump[0] in clean(raw.decode("utf-8", "replace")):
                time.sleep(0.5)  # the graphics console draws as the text arrives; let it settle
                dump_failure = screendump(args.tmp, dump[1])
                dump = None
            if send_due is not None and time.monotonic() >= send_due:
                _, keys, required, _, label, _ = sends.pop(0)
                send_due = None
                try:
                    write_keys(keys.encode("latin-1"))
                except OSError:
                    pass
                if required:
                    # Where the keys went in, for expectations about what came before and after.
                    note = f"[qemu-run: sent {label}]\r\n".encode("utf-8")
                    if not pending_note and (not raw or raw.endswith(b"\n")):
                        put(note)
                    else:
                        if not pending_note:
                            pending_since = time.monotonic()
                        pending_note += note
            note_pending(time.monotonic())
    finally:
        note_pending(float("inf"))
        # QEMU always ends: terminate, then kill the whole process group.
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(timeout=5)
            except (subprocess.TimeoutExpired, ProcessLookupError):
                try:
                    os.killpg(proc.pid, signal.SIGKILL)
                except ProcessLookupError:
                    pass
                proc.wait()
        else:
            proc.wait()
        log.close()
        if terminal is not None:
            os.close(terminal)
    elapsed = time.monotonic() - start
    text = clean(raw.decode("utf-8", "replace"))
    if args.os_report:
        text += os_report(text, args.os_report, args.os_report_sys, log_path)

    failures = []
    if dump:
        failures.append(f"marker never seen, no screen dump: {dump[0]!r}")
    elif dump_failure:
        failures.append(f"screen dump: {dump_failure}")
    if timed_out:
        failures.append(f"timed out after {args.timeout:.0f} s (QEMU killed)")
    elif proc.returncode != 0 and not stopped:
        failures.append(f"QEMU exited with status {proc.returncode}: {stderr.decode(errors='replace').strip()}")
    for m, _, required, _, _, _ in sends:
        if required:
            failures.append(f"marker never seen, keys not sent: {m!r}")
    for e in args.expect:
        if e not in text:
            failures.append(f"missing: {e!r}")
    for e in args.expect_re:
        if not re.search(e, text):
            failures.append(f"no match: /{e}/")
    if not args.no_load_check:
        for image in args.load:
            loaded = rf"Image 'FS\d+:\\{re.escape(os.path.basename(image))}' loaded at [0-9A-Fa-f]+ - Success"
            if not re.search(loaded, text, re.IGNORECASE):
                failures.append(f"the shell did not report loading {os.path.basename(image)} as a success")
    for r in args.reject:
        if r in text:
            failures.append(f"present but rejected: {r!r}")
    for begin, end in args.expect_json_between:
        failure = check_json(text, begin, end)
        if failure:
            failures.append(f"JSON between {begin!r} and {end!r}: {failure}")
    for begin, end, path in args.expect_json_key:
        failure = check_json_key(text, begin, end, path)
        if failure:
            failures.append(f"JSON between {begin!r} and {end!r}: {path}: {failure}")
    if args.expect_screen:
        screen = terminal_screen(bytes(shown), args.terminal_size)
        for e in args.expect_screen:
            if not re.search(e, screen):
                failures.append(f"the terminal does not show /{e}/; it shows:\n{screen}")

    if failures:
        tail = "\n".join(text.splitlines()[-40:])
        print(f"---- serial log (cleaned, last 40 lines; raw log: {log_path}) ----\n{tail}\n----")
        for f in failures:
            print(f"qemu-run: {args.name}: {f}")
        print(f"qemu-run: {args.name}: FAIL ({elapsed:.1f} s)")
        return 1
    kept = f", log {log_path}" if args.log or args.keep else ""
    print(f"qemu-run: {args.name}: PASS ({elapsed:.1f} s, {len(args.expect) + len(args.expect_re)} "
          f"expectations{kept})")
    return 0


def terminal_geometry(text):
    """COLUMNSxROWS as two numbers."""
    m = re.fullmatch(r"(\d+)x(\d+)", text or "")
    if not m:
        raise SystemExit(f"qemu-run: --terminal-size {text!r}: COLUMNSxROWS, such as 100x50")
    return int(m.group(1)), int(m.group(2))


def terminal_screen(data, size):
    """What a terminal of `size` (COLUMNSxROWS) shows after `data`."""
    terminal = Terminal(*terminal_geometry(size))
    terminal.feed(data)
    return terminal.text()


# The text modes of each firmware's console in QEMU (the shell's `mode`
# lists them; the serial terminal and the graphics console have them in
# common): OVMF boots in 100x31, AAVMF in 80x50. The firmware places the
# cursor by row and column and expects the terminal to scroll at the mode's
# last row and to wrap at its last column: a terminal of another size shows
# the shell's prompt over lines of long output.
CONSOLE_MODES = {"x64": [(80, 25), (100, 31)], "aa64": [(80, 25), (80, 50), (100, 31)]}


def terminal_size():
    """This terminal's (columns, rows), or None when stdout is not a terminal."""
    try:
        size = os.get_terminal_size(sys.stdout.fileno())
    except OSError:
        return None
    return (size.columns, size.lines) if size.columns and size.lines else None


def console_mode(arch, size):
    """The largest of the machine's text modes that fits a terminal of `size`
    (80x25, the smallest, when none does); None for no terminal."""
    if size is None:
        return None
    fits = [m for m in CONSOLE_MODES[arch] if m[0] <= size[0] and m[1] <= size[1]]
    return max(fits, key=lambda m: m[0] * m[1]) if fits else CONSOLE_MODES[arch][0]


def fit_terminal(out, size, mode):
    """Makes the terminal draw as the firmware's text mode expects, which the
    shell script selects (`mode C R`): a taller terminal scrolls the mode's
    rows alone (a scroll region); says what it cannot fit. Returns the bytes
    that restore the terminal at the end."""
    if size is None or mode is None:
        return b""
    (columns, rows), (mode_columns, mode_rows) = size, mode
    restore = b""
    if rows > mode_rows:
        # Clear, scroll the mode's rows alone, cursor home.
        out.write(f"\x1b[2J\x1b[1;{mode_rows}r\x1b[H".encode())
        restore = f"\x1b[r\x1b[{rows};1H\r\n".encode()
    out.flush()
    if columns < mode_columns or rows < mode_rows:
        print(f"qemu-run: the firmware's shell draws for {mode_columns}x{mode_rows} at the least; this terminal "
              f"is {columns}x{rows}: make it that large, or lines will be overwritten", flush=True)
    elif columns > mode_columns:
        print(f"qemu-run: the shell draws {mode_columns} columns, this terminal has {columns}: lines longer than "
              f"{mode_columns} wrap later than the shell expects; a terminal {mode_columns} columns wide shows "
              f"them as meant", flush=True)
    return restore


def run_interactive(cmd, arch="x64", mode=None):
    """QEMU on this terminal. Its output goes straight to the terminal; the
    terminal's keys come through the runner, which rewrites TERMINAL_KEYS."""
    fd = sys.stdin.fileno()
    saved = None
    restore = fit_terminal(sys.stdout.buffer, terminal_size(), mode)
    if os.isatty(fd):
        import termios
        import tty
        saved = termios.tcgetattr(fd)
        tty.setraw(fd)  # every key as it is typed; Ctrl-A X and Ctrl-C go to QEMU
    proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, preexec_fn=die_with_parent)
    keys = KeyTranslator(terminal_keys(arch))
    reading = True
    try:
        while proc.poll() is None:
            out = b""
            if reading:
                # A held sequence start (a lone ESC, say) goes on after 50 ms without more.
                ready, _, _ = select.select([fd], [], [], 0.05 if keys.held else 0.2)
                if ready:
                    data = os.read(fd, 1024)
                    if data:
                        out = keys.feed(data)
                    else:
                        reading = False
                        out = keys.flush()
                elif keys.held:
                    out = keys.flush()
            else:
                time.sleep(0.2)
            if out:
                try:
                    proc.stdin.write(out)
                    proc.stdin.flush()
                except OSError:
                    pass  # QEMU is going away
    finally:
        if saved is not None:
            import termios
            termios.tcsetattr(fd, termios.TCSADRAIN, saved)
        if restore:
            sys.stdout.buffer.write(restore)
            sys.stdout.buffer.flush()
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    return proc.returncode


def stop_on_signal(signum, frame):
    raise SystemExit(128 + signum)  # unwinds through the cleanup that ends QEMU


def lines_between(text, begin, end):
    """The lines between the first line holding BEGIN and the next holding END, or None."""
    lines = text.splitlines()
    first = next((i for i, line in enumerate(lines) if begin in line), None)
    last = next((i for i in range(first + 1, len(lines)) if end in lines[i]), None) if first is not None else None
    return None if last is None else lines[first + 1:last]


def os_report(text, markers, sys_markers, log_path):
    """os/disksmart-report on the hexadecimal bytes between the two markers: what it printed, as log lines.
    The file and the /sys tree it reads lie beside the log (LOG.report.efivar, LOG.sys)."""
    between = lines_between(text, *markers)
    if between is None:
        return "\n[qemu-run: disksmart-report: no bytes between the markers]\n"
    # Only od's lines: the kernel may put a line of its own in between.
    hex_line = re.compile(r"^(?: [0-9a-f]{2})+ *$")
    data = bytes.fromhex("".join(l for l in between if hex_line.match(l)))
    path = log_path + ".report.efivar"
    with open(path, "wb") as f:
        f.write(data)
    reader = os.path.join(ROOT, "os", "disksmart-report")
    # The guest's /sys as far as it listed it; never the host's, which would
    # name the host's devices.
    sys_tree = log_path + ".sys"
    shutil.rmtree(sys_tree, ignore_errors=True)
    os.makedirs(sys_tree)
    listed = lines_between(text, *sys_markers) if sys_markers else None
    for line in listed or []:
        if re.match(r"^/sys/devices/[\w:.\-/]+$", line.strip()) and ".." not in line:
            os.makedirs(os.path.join(sys_tree, line.strip()[len("/sys/"):]), exist_ok=True)
    out = f"\n[qemu-run: {len(data)} bytes of DiskSmartReport in {path}, {len(listed or [])} /sys lines]\n"
    for extra in ([], ["--json"]):
        run = subprocess.run([sys.executable, reader, "--file", path, "--sys", sys_tree] + extra,
                             capture_output=True, text=True)
        label = " ".join(["disksmart-report"] + extra)
        out += f"[qemu-run: {label} exit {run.returncode}]\n{run.stdout}{run.stderr}"
    return out


def json_between(text, begin, end):
    """(document, None) from the lines between the BEGIN line and the END line, or (None, what is wrong)."""
    lines = text.splitlines()
    first = next((i for i, line in enumerate(lines) if begin in line), None)
    if first is None:
        return None, "BEGIN never seen"
    last = next((i for i in range(first + 1, len(lines)) if end in lines[i]), None)
    if last is None:
        return None, "END never seen"
    try:
        return json.loads("\n".join(lines[first + 1:last])), None
    except ValueError as e:
        return None, f"not JSON: {e}"


def check_json(text, begin, end):
    """None when the lines between the BEGIN line and the END line parse as JSON, else what is wrong."""
    return json_between(text, begin, end)[1]


def check_json_key(text, begin, end, path):
    """None when that JSON holds PATH (a.b.0.c), and VALUE there for PATH=VALUE; else what is wrong."""
    document, failure = json_between(text, begin, end)
    if failure:
        return failure
    path, has_value, value = path.partition("=")
    node = document
    for key in path.split("."):
        if isinstance(node, list) and key.isdigit() and int(key) < len(node):
            node = node[int(key)]
        elif isinstance(node, dict) and key in node:
            node = node[key]
        else:
            return f"no {key!r} there"
    if has_value:
        try:
            wanted = json.loads(value)
        except ValueError:
            return f"{value!r} is not a JSON value"
        if node != wanted or type(node) is not type(wanted):
            return f"{json.dumps(node)}, not {value}"
    return None


def parse_args(argv):
    """The options of a command line with the machine's defaults filled in: what
    prepare() takes (also for other scripts that boot through this runner)."""
    parser = build_parser()
    args = parser.parse_args(argv)
    if args.arch not in ARCHES:
        parser.exit(2, f"qemu-run: --arch {args.arch}: no such machine ({' or '.join(sorted(ARCHES, reverse=True))})\n")
    if args.interactive and not (sys.stdin.isatty() and sys.stdout.isatty()):
        # Without a terminal nobody can press F1 at the warning, and the shell
        # would wait for keys that never come.
        parser.exit(2, "qemu-run: --interactive (make demo) needs a terminal for QEMU's console: the warning waits "
                       "for F1 and the shell for your commands. Without one: make demo-screen (headless, the "
                       "warning's picture), or a QEMU case (ctest --test-dir build/efi -R qemu_nvme_warning)\n")
    screen_options = any(s[0] is SCREEN for s in args.sends or []) or args.expect_screen
    if screen_options and importlib.util.find_spec("pyte") is None and os.path.exists(DEBIAN_PYTHON) \
            and os.path.realpath(sys.executable) != os.path.realpath(DEBIAN_PYTHON):
        # Debian's python3-pyte is there for Debian's interpreter.
        os.execv(DEBIAN_PYTHON, [DEBIAN_PYTHON, os.path.abspath(__file__)] + argv)
    for_arch(args)
    machine = ARCHES[args.arch]
    args.qemu = args.qemu or machine["qemu"]
    args.memory = args.memory or machine["memory"]
    if args.arch != "x64":
        # What AAVMF on virt does not have.
        for option, what in (("ahci_disk", "--ahci-disk (AAVMF has no AHCI driver)"),
                             ("secure_boot", "--secure-boot (q35 with SMM)"),
                             ("screendump", "--screendump (no graphics console on virt)")):
            if getattr(args, option):
                parser.error(f"{what}: x64 only")
    return args


def main(argv):
    args = parse_args(argv)
    machine = ARCHES[args.arch]
    for sig in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, stop_on_signal)
    tmp = tempfile.mkdtemp(prefix="disksmart-qemu-")
    args.tmp = tmp
    args.console_mode = console_mode(args.arch, terminal_size()) if args.interactive else None
    try:
        cmd = prepare(args, tmp)
        if shutil.which(cmd[0]) is None:
            raise SystemExit(f"qemu-run: {cmd[0]} not found (install the Debian package "
                             f"{ARCHES[args.arch]['package']})")
        log_path = os.path.abspath(args.log) if args.log else os.path.join(tmp, "serial.log")
        if args.log:
            os.makedirs(os.path.dirname(log_path), exist_ok=True)
        # (--via-terminal: the interactive runner it starts makes the first boot.)
        if args.first_boot and not args.via_terminal and first_boot(args, cmd, log_path) != 0:
            args.keep = not args.log
            return 1
        if args.interactive:
            print(f"qemu-run: booting {machine['firmware']}; quit with `reset -s` at the shell, or Ctrl-A X", flush=True)
            return run_interactive(cmd, args.arch, args.console_mode)
        status = run_headless(args, cmd, log_path)
        if status != 0 and not args.log:
            args.keep = True  # keep the log of a failed run
        return status
    finally:
        if not args.keep:
            shutil.rmtree(tmp, ignore_errors=True)
        elif not args.interactive:
            print(f"qemu-run: kept {tmp}")


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

#!/usr/bin/env python3
"""The Debian 12 system of the Debian cases (tests/debian/): a disk that the
firmware image boots through systemd-boot, with the package of `make deb`
installed.

Two steps, each cached:
  debian-base-KEY.tar  mmdebstrap --mode=root of bookworm with PACKAGES, KEY a
                 hash of the suite, the mirrors and the package list, in
                 ${XDG_CACHE_HOME:-$HOME/.cache}/disksmart/ (DISKSMART_CACHE
                 moves it), outside the clone: made once per machine (about
                 two minutes; its phases are printed as it goes), again only
                 when the list changes, and shared by every clone (written
                 under a name of its own, then renamed: two clones making it
                 at once each leave a whole one);
  build/debian/disk-KEY2.img  a GPT disk made from it: an ESP with systemd-boot, the kernel
                 and the initramfs, and an ext4 root file system in which the
                 .deb was installed by dpkg -i (KEY2 also hashes the .deb and
                 this script). Only the host's mkfs, sgdisk and mtools: no loop
                 devices, no mounts.

The guest: serial console on ttyS0, the journal forwarded to it at warning
priority and above, systemd-networkd on the QEMU user network (10.0.2.15),
prometheus-node-exporter on port 9100 (with its systemd collector for
disksmart-report.service), and a test unit, disksmart-probe,
that prints disksmart-report.service's state, the journal's warnings of
this boot and the block devices, NVMe controllers and ATA ports of /sys to
the console once it has run.

  scripts/debian-image.py disk --deb build/deb    (prints the disk's path)
  scripts/debian-image.py base            (the base alone; prints its path)
  scripts/debian-image.py root DIR        (the base's tree in DIR)
"""
import argparse
import collections
import hashlib
import os
import select
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CACHE = os.path.join(ROOT, "build", "debian")
# The base system, shared by the clones of this machine.
BASE_CACHE = os.environ.get("DISKSMART_CACHE") or os.path.join(
    os.environ.get("XDG_CACHE_HOME") or os.path.join(os.path.expanduser("~"), ".cache"), "disksmart")
# A line at least this often while mmdebstrap works (seconds).
QUIET_AT_MOST = 15
SUITE = "bookworm"
MIRRORS = [
    "deb http://deb.debian.org/debian bookworm main",
    "deb http://deb.debian.org/debian bookworm-updates main",
    "deb http://deb.debian.org/debian-security bookworm-security main",
]
PACKAGES = [
    "systemd", "systemd-sysv", "udev", "dbus", "linux-image-amd64", "initramfs-tools",
    "systemd-boot", "python3", "prometheus-node-exporter",
]
# The root file system's partition, named by the kernel's command line.
ROOT_PARTUUID = "90c85af8-a2e4-4065-a203-5600bfa9b08c"
ESP_MIB, ROOT_MIB = 96, 1536
CONSOLE = ("console=ttyS0 systemd.journald.forward_to_console=1 systemd.journald.max_level_console=warning "
           "systemd.show_status=1")
# The NVMe driver is not loaded by udev (neither in the initramfs nor after
# it) but by disksmart-late-nvme, 10 s into the boot: a drive that no file
# system needs and that comes up after disksmart-report has started.
LATE_NVME = "modprobe.blacklist=nvme"
LATE_NVME_UNIT = """[Unit]
Description=DiskSmartDxe test: the NVMe driver loaded late

[Service]
Type=oneshot
ExecStart=/bin/sh -c 'sleep 10; exec /sbin/modprobe nvme'

[Install]
WantedBy=multi-user.target
"""
# A boot whose SMBIOS system serial number is disksmart-skip-report (QEMU's
# -smbios type=1,serial=...) skips disksmart-report.service, as a masked unit
# would: node_exporter then serves the textfile left from before.
SKIP_DROP_IN = """[Service]
ExecCondition=+/bin/sh -c '! grep -qx disksmart-skip-report /sys/class/dmi/id/product_serial'
"""
# Written into the guest: what the cases read from the console.
PROBE_UNIT = """[Unit]
Description=DiskSmartDxe test: disksmart-report.service's state on the console
After=disksmart-report.service
# Before the serial console's getty: its vhangup() of ttyS0 would make this
# unit's writes there fail half-way.
Before=serial-getty@ttyS0.service
Wants=disksmart-report.service

[Service]
Type=oneshot
StandardOutput=tty
TTYPath=/dev/ttyS0
Environment=SYSTEMD_COLORS=0
ExecStart=/bin/sh -c 'echo "DISKSMART UNIT: $(systemctl show -p ActiveState -p Result disksmart-report.service | sort | tr "\\\\n" " ")"; echo "DISKSMART JOURNAL WARNINGS BEGIN"; journalctl -b -p warning -u disksmart-report.service -o cat --no-pager; echo "DISKSMART JOURNAL WARNINGS END"'
# When the service started (microseconds since boot), against the kernel's NVMe lines.
ExecStart=/bin/sh -c 'echo "DISKSMART STARTED: $$(systemctl show -P ExecMainStartTimestampMonotonic disksmart-report.service)"'
# The guest's devices as its /sys has them, for the reader's tests of Linux names.
ExecStart=/bin/sh -c 'echo "DISKSMART SYS BEGIN"; for d in /sys/block/* /sys/class/nvme/* /sys/class/ata_port/*; do readlink -f "$$d"; done; for r in /sys/devices/pci*/firmware_node; do readlink -f "$$r"; [ -r "$$r/uid" ] && echo "$$r/uid: $$(cat $$r/uid)"; done; echo "DISKSMART SYS END"'

[Install]
WantedBy=multi-user.target
"""
NETWORK = """[Match]
Name=en*

[Network]
Address=10.0.2.15/24
Gateway=10.0.2.2
"""


def log(message):
    # On stderr: stdout has the path the command prints.
    print("debian-image: " + message, file=sys.stderr, flush=True)


def run(cmd, **kwargs):
    subprocess.run(cmd, check=True, **kwargs)


def digest(*parts):
    h = hashlib.sha256()
    for part in parts:
        h.update(part if isinstance(part, bytes) else part.encode())
        h.update(b"\0")
    return h.hexdigest()[:16]


def base_key():
    return digest(SUITE, *MIRRORS, *sorted(PACKAGES))


def mmdebstrap(output):
    """mmdebstrap into OUTPUT, its phases ("I: ..." lines) printed as they come
    and a line at least every QUIET_AT_MOST seconds; its whole output on failure."""
    start = time.monotonic()
    proc = subprocess.Popen(["mmdebstrap", "--mode=root", "--variant=apt", "--include=" + ",".join(PACKAGES),
                             "--format=tar", SUITE, output] + MIRRORS,
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    said, phase, pending, lines = start, "starting", b"", collections.deque(maxlen=60)
    while True:
        ready, _, _ = select.select([proc.stdout], [], [], QUIET_AT_MOST)
        data = os.read(proc.stdout.fileno(), 65536) if ready else None
        now = time.monotonic()
        if data == b"":
            break
        if data:
            pending += data
            *whole, pending = pending.split(b"\n")
            for line in whole:
                text = line.decode(errors="replace").rstrip()
                lines.append(text)
                if text.startswith("I: "):
                    phase = text[3:]
                    log("[%4.0f s] %s" % (now - start, phase))
                    said = now
        if now - said >= QUIET_AT_MOST:
            log("[%4.0f s] still: %s" % (now - start, phase))
            said = now
    return proc.wait(), "\n".join(lines)


def base():
    """The cached tarball of the base system, made when missing."""
    path = os.path.join(BASE_CACHE, "debian-base-%s.tar" % base_key())
    if os.path.exists(path):
        log("base system %s (cached)" % path)
        return path
    if shutil.which("mmdebstrap") is None:
        raise SystemExit("debian-image: mmdebstrap is missing (bash scripts/deps.sh --debian installs it)")
    os.makedirs(BASE_CACHE, exist_ok=True)
    # A name of this run's own beside it: another clone may be making it too.
    partial = "%s.%d.partial" % (path, os.getpid())
    log("making the base system %s: mmdebstrap of %s with %s, from %s (a minute or two, once per machine)"
        % (path, SUITE, " ".join(PACKAGES), MIRRORS[0].split()[1]))
    start = time.monotonic()
    try:
        status, output = mmdebstrap(partial)
        if status != 0:
            sys.stderr.write(output + "\n")
            raise SystemExit("debian-image: mmdebstrap could not make the Debian system: Debian's package "
                             "archive (%s) must be reachable from this machine" % MIRRORS[0].split()[1])
        os.replace(partial, path)
    finally:
        if os.path.exists(partial):
            os.unlink(partial)
    log("base system made in %.0f s" % (time.monotonic() - start))
    return path


def extract(tarball, directory):
    os.makedirs(directory, exist_ok=True)
    run(["tar", "-xf", tarball, "-C", directory, "--numeric-owner"])


def write(root, path, text, mode=0o644):
    full = os.path.join(root, path.lstrip("/"))
    os.makedirs(os.path.dirname(full), exist_ok=True)
    with open(full, "w") as f:
        f.write(text)
    os.chmod(full, mode)


def configure(root, deb):
    """The .deb installed, and the guest's settings."""
    shutil.copy(deb, os.path.join(root, "tmp", os.path.basename(deb)))
    run(["chroot", root, "dpkg", "-i", "/tmp/" + os.path.basename(deb)], stdout=subprocess.DEVNULL,
        env=dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
    os.unlink(os.path.join(root, "tmp", os.path.basename(deb)))
    write(root, "/etc/hostname", "disksmart-guest\n")
    write(root, "/etc/fstab", "PARTUUID=%s / ext4 rw,errors=remount-ro 0 1\n" % ROOT_PARTUUID)
    write(root, "/etc/systemd/network/80-qemu-user.network", NETWORK)
    # node_exporter's systemd collector, as a monitoring administrator turns it
    # on: the service's unit state on /metrics.
    write(root, "/etc/default/prometheus-node-exporter",
          'ARGS="--collector.systemd --collector.systemd.unit-include=disksmart-report\\\\.service"\n')
    write(root, "/etc/systemd/system/disksmart-probe.service", PROBE_UNIT)
    write(root, "/etc/systemd/system/disksmart-late-nvme.service", LATE_NVME_UNIT)
    write(root, "/etc/systemd/system/disksmart-report.service.d/skip.conf", SKIP_DROP_IN)
    # A textfile of an earlier run (here: the image's making, without efivarfs).
    subprocess.run(["chroot", root, "/usr/sbin/disksmart-report", "--textfile",
                    "/var/lib/prometheus/node-exporter/disksmart.prom"], stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, env=dict(os.environ, PATH="/usr/sbin:/usr/bin:/sbin:/bin"))
    for unit, target in [("disksmart-probe.service", "multi-user.target"),
                         ("disksmart-late-nvme.service", "multi-user.target"),
                         ("systemd-networkd.service", "multi-user.target")]:
        wants = os.path.join(root, "etc/systemd/system", target + ".wants")
        os.makedirs(wants, exist_ok=True)
        link = os.path.join(wants, unit)
        if not os.path.lexists(link):
            source = "/etc/systemd/system/" + unit if unit.startswith("disksmart") else "/lib/systemd/system/" + unit
            os.symlink(source, link)
    # No password prompt matters: nobody logs in; the cases read the console and node_exporter.


def esp_image(root, path):
    boot = os.path.join(root, "boot")
    kernels = sorted(n for n in os.listdir(boot) if n.startswith("vmlinuz-"))
    if not kernels:
        raise SystemExit("debian-image: no kernel in the base system's /boot")
    version = kernels[-1][len("vmlinuz-"):]
    run(["mkfs.vfat", "-F", "32", "-n", "ESP", "-C", path, str(ESP_MIB * 1024)], stdout=subprocess.DEVNULL)
    with tempfile.TemporaryDirectory() as tmp:
        write(tmp, "loader/loader.conf", "default debian.conf\ntimeout 0\n")
        write(tmp, "loader/entries/debian.conf",
              "title Debian GNU/Linux 12 (DiskSmartDxe test)\nlinux /vmlinuz\ninitrd /initrd.img\n"
              "options root=PARTUUID=%s rw %s %s\n" % (ROOT_PARTUUID, CONSOLE, LATE_NVME))
        env = dict(os.environ, MTOOLS_SKIP_CHECK="1")
        for d in ["::/EFI", "::/EFI/BOOT", "::/loader", "::/loader/entries"]:
            run(["mmd", "-i", path, d], env=env)
        for src, dst in [(os.path.join(root, "usr/lib/systemd/boot/efi/systemd-bootx64.efi"), "::/EFI/BOOT/BOOTX64.EFI"),
                         (os.path.join(boot, "vmlinuz-" + version), "::/vmlinuz"),
                         (os.path.join(boot, "initrd.img-" + version), "::/initrd.img"),
                         (os.path.join(tmp, "loader/loader.conf"), "::/loader/loader.conf"),
                         (os.path.join(tmp, "loader/entries/debian.conf"), "::/loader/entries/debian.conf")]:
            run(["mcopy", "-i", path, src, dst], env=env)


def disk(deb):
    """The cached disk image with DEB installed, made when missing."""
    with open(deb, "rb") as f:
        deb_hash = f.read()
    with open(os.path.abspath(__file__), "rb") as f:
        me = f.read()
    path = os.path.join(CACHE, "disk-%s.img" % digest(base_key(), deb_hash, me))
    if os.path.exists(path):
        return path
    tarball = base()
    start = time.monotonic()
    os.makedirs(CACHE, exist_ok=True)
    for old in os.listdir(CACHE):  # one disk at a time: 2.5 GB sparse each
        if old.startswith("disk-"):
            os.unlink(os.path.join(CACHE, old))
    log("making the disk %s with %s" % (os.path.relpath(path, ROOT), os.path.basename(deb)))
    with tempfile.TemporaryDirectory(dir=CACHE) as tmp:
        root = os.path.join(tmp, "root")
        extract(tarball, root)
        log("[%4.0f s] base system extracted; dpkg -i of the package, the guest's settings" % (time.monotonic() - start))
        configure(root, deb)
        log("[%4.0f s] the ESP and the root file system" % (time.monotonic() - start))
        esp = os.path.join(tmp, "esp.img")
        esp_image(root, esp)
        rootfs = os.path.join(tmp, "root.img")
        run(["mkfs.ext4", "-q", "-F", "-L", "debian", "-d", root, rootfs, "%dM" % ROOT_MIB], stdout=subprocess.DEVNULL)
        image = os.path.join(tmp, "disk.img")
        total_mib = 1 + ESP_MIB + ROOT_MIB + 1
        with open(image, "wb") as f:
            f.truncate(total_mib << 20)
        run(["sgdisk", "-n", "1:1M:+%dM" % ESP_MIB, "-t", "1:ef00", "-c", "1:ESP",
             "-n", "2:%dM:+%dM" % (1 + ESP_MIB, ROOT_MIB), "-t", "2:8304", "-c", "2:root",
             "-u", "2:" + ROOT_PARTUUID, image], stdout=subprocess.DEVNULL)
        if subprocess.run(["sgdisk", "-i", "2", image], stdout=subprocess.PIPE, text=True).stdout.lower().count(
                ROOT_PARTUUID) != 1:
            raise SystemExit("debian-image: sgdisk made no root partition on " + image)
        for part, offset in [(esp, 1), (rootfs, 1 + ESP_MIB)]:
            run(["dd", "if=" + part, "of=" + image, "bs=1M", "seek=%d" % offset, "conv=notrunc,sparse",
                 "status=none"])
        os.replace(image, path)
    log("disk %s made in %.0f s" % (os.path.relpath(path, ROOT), time.monotonic() - start))
    return path


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="command", required=True)
    d = sub.add_parser("disk", help="the disk with the .deb installed (made when missing); prints its path")
    d.add_argument("--deb", required=True, help="the package, or the folder of make deb that holds it")
    sub.add_parser("base", help="the base system's tarball (made when missing); prints its path")
    r = sub.add_parser("root", help="the base system's tree in DIR")
    r.add_argument("dir")
    args = p.parse_args()
    if os.geteuid() != 0:
        raise SystemExit("debian-image: runs as root (mmdebstrap --mode=root, chroot dpkg -i)")
    if args.command == "disk":
        deb = args.deb
        if os.path.isdir(deb):  # the folder of make deb: its one package
            found = [n for n in os.listdir(deb) if n.startswith("disksmart-report_") and n.endswith("_all.deb")]
            if len(found) != 1:
                raise SystemExit("debian-image: want one disksmart-report_*_all.deb in %s (make deb), found %s"
                                 % (deb, found))
            deb = os.path.join(deb, found[0])
        print(disk(deb))
    elif args.command == "base":
        print(base())
    else:
        extract(base(), args.dir)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""What the drivers built into the firmware cost at boot (a benchmark, not a test).

    bench-boot.py [--runs N] [--jobs J] [--firmware FILE] [--image-dir DIR]
                  [--no-connect-firmware FILE] [--no-boot-order-case] [--parts]

Boots Debian's OVMF code image and the firmware image with the drivers in it
(as `make firmware` makes it with its defaults: build/efi/firmware-variants/
OVMF_CODE_4M.plain.fd, target firmware-variants) with the same healthy
drives (a SATA disk and an NVMe drive, QEMU's FAT disk besides), and takes the time from starting QEMU to the
shell's banner on the serial console, and the processor time QEMU used until
then (under TCG close to the wall time; it tells work from waiting). A third
image, Debian's passed through tools/fwimage with no driver, separates what
the drivers cost from what the recompressed stream costs to decompress. The
boots of a group run at the same time, so that all see the same load on this
machine; J groups run at once; N groups in all. Prints each group; for both
measures the median of each image, and for each comparison the ratio of the
medians and the median of the groups' ratios with a 95 % confidence interval
(distribution-free, from the order statistics); then the compressed bytes the
drivers add (tools/fwimage with no driver, each driver alone and all, on the
kit's files).

The boot-order case boots two more in each group, with QEMU's boot order
naming only the ESP disk (OVMF then connects that disk's controller alone):
the firmware image, whose platform part connects the storage controllers
no driver manages at ready-to-boot (the NVMe controller here, and the ESP
disk's AHCI controller again for its other disk), and the same image with that
connection off (gDiskSmartConnectStorage 0: build/efi/firmware-variants/
OVMF_CODE_4M.connect-0.fd, target firmware-variants); their ratio is what
connecting the controllers costs.

--parts boots, in each group beside those, images that add the drivers one
part at a time (made here with tools/fwimage from the kit's files): the
platform part alone; the platform part and the driver (no bridge: the
driver's own NVMe scan checks the NVMe drive, nobody the SATA disk); all
three with driver health off (gDiskSmartDriverHealth 0); and the connection-off
image at an ordinary boot. Each comparison of neighbours is one part's cost:
decompression (recompressed / Debian), the platform part (platform /
recompressed), the driver (driver / platform), the bridge and the SATA
check less driver health (health-0 / driver), driver health (firmware / health-0), the storage
controllers' look at ready-to-boot (firmware / connect-0). Two more boot
the firmware image after a first boot of Debian's image (before the clock
starts) that stored the "Setup" variable with the switch on or off: their
ratio (setup-on / setup-off) is what the checks themselves cost, the disks'
commands and their report writes, apart from the drivers' start.

The header line gives the cores this process may use (its affinity, which
taskset or a container narrows), the machine's, and the load average.
"""
import argparse
import concurrent.futures
import importlib.util
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BANNER = b"UEFI Interactive Shell"
DRIVES = ["--ahci-disk", "s1:16", "--nvme-disk", "n1:16"]


def load_runner():
    found = importlib.util.spec_from_file_location("qemu_run", os.path.join(ROOT, "scripts", "qemu-run.py"))
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


RUNNER = load_runner()


def cpu_seconds(pid):
    """User and system time the process has used so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def boot(code, image_dir, timeout, extra=()):
    """Seconds from starting QEMU with this code image to the shell's banner,
    and the processor time QEMU used until then."""
    args = RUNNER.parse_args(["--image-dir", image_dir, "--ovmf-code", code] + DRIVES + list(extra))
    tmp = tempfile.mkdtemp(prefix="disksmart-bench-")
    args.tmp = tmp
    try:
        cmd = RUNNER.prepare(args, tmp)
        # A first boot (of Debian's image) that prepares the variable store, before the clock starts.
        if args.first_boot and RUNNER.first_boot(args, cmd, os.path.join(tmp, "serial.log")) != 0:
            raise RuntimeError(f"the first boot before {code} failed")
        start = time.monotonic()
        proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                start_new_session=True, preexec_fn=RUNNER.die_with_parent)
        seen = b""
        try:
            while time.monotonic() - start < timeout:
                chunk = os.read(proc.stdout.fileno(), 65536)
                if not chunk:
                    break
                seen = seen[-64:] + chunk
                if BANNER in seen:
                    return time.monotonic() - start, cpu_seconds(proc.pid)
            raise RuntimeError(f"no shell banner from {code} within {timeout} s")
        finally:
            proc.kill()
            proc.wait()
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


def median_ci(values, level=0.95):
    """The median and a distribution-free confidence interval for it (order statistics)."""
    v = sorted(values)
    n = len(v)
    # Largest k with P(Binomial(n, 1/2) < k) <= (1 - level) / 2.
    alpha, k, cum = (1 - level) / 2, 0, 0.0
    while True:
        p = math.comb(n, k) / 2 ** n
        if cum + p > alpha:
            break
        cum += p
        k += 1
    if k == 0:
        return statistics.median(v), None, None
    return statistics.median(v), v[k - 1], v[n - k]


def compressed_sizes(tool, ovmf, kit):
    """The LZMA data's size with no driver, each driver alone and all of them."""
    # In the order of the kit's FDF lines, which make firmware follows too.
    drivers = [(name, ["--add", guid, name, depex, pe]) for name, guid, depex, pe in kit_drivers(kit)]
    sets = [("no driver", [])] + [(name, add) for name, add in drivers]
    sets.append(("all " + str(len(drivers)), [a for _, add in drivers for a in add]))
    sizes = {}
    with tempfile.TemporaryDirectory(prefix="disksmart-bench-") as tmp:
        for label, add in sets:
            start = time.monotonic()
            out = subprocess.run([tool, "--in", ovmf, "--out", os.path.join(tmp, "x.fd")] + add,
                                 stdout=subprocess.PIPE, text=True, check=True).stdout
            m = re.search(r"LZMA data of file \S+: (\d+) bytes before, (\d+) after", out)
            sizes[label] = (int(m.group(1)), int(m.group(2)), time.monotonic() - start)
    return sizes


def kit_drivers(kit, sub=""):
    """(name, GUID, depex, PE) of each driver, in the order of the kit's FDF
    lines; SUB: the folder of the kit's module that holds the machine's PE
    ("" for x86-64's, "AARCH64")."""
    with open(os.path.join(kit, "DiskSmart.fdf.inc")) as f:
        names = re.findall(r"^\s*INF\s+(?:\S+=\S+\s+)*\S*?/(\w+)\.inf\s*$", f.read(), re.M)
    if not names:
        raise SystemExit(f"bench-boot: no driver's INF line in {kit}/DiskSmart.fdf.inc")
    drivers = []
    for name in names:
        with open(os.path.join(kit, name, name + ".inf")) as f:
            guid = re.search(r"FILE_GUID\s*=\s*(\S+)", f.read()).group(1)
        drivers.append((name, guid, os.path.join(kit, name, name + ".depex"), os.path.join(kit, name, sub, name + ".efi")))
    return drivers


def part_images(tool, ovmf, kit, image_dir, tmp):
    """The images of --parts: (label, file)."""
    listed = kit_drivers(kit)
    drivers = {name: (guid, depex, pe) for name, guid, depex, pe in listed}
    order = [name for name, _, _, _ in listed]

    def add(name, pe=None):
        guid, depex, kit_pe = drivers[name]
        return ["--add", guid, name, depex, pe or kit_pe]

    health_off = os.path.join(tmp, "DiskSmartDxe.health-0.efi")
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "f1-timeout.py"), "--map",
                    os.path.join(image_dir, "DiskSmartDxe.map"), "--symbol", "gDiskSmartDriverHealth", "set",
                    drivers["DiskSmartDxe"][2], "0", health_off], check=True)
    sets = [("platform", ["DiskSmartPlatformDxe"], {}),
            ("driver", ["DiskSmartDxe", "DiskSmartPlatformDxe"], {}),
            ("health-0", order, {"DiskSmartDxe": health_off})]
    images = []
    for label, names, patched in sets:
        out = os.path.join(tmp, f"OVMF_CODE_4M.{label}.fd")
        args = [a for name in order if name in names for a in add(name, patched.get(name))]
        subprocess.run([tool, "--in", ovmf, "--out", out] + args, stdout=subprocess.DEVNULL, check=True)
        images.append((label, out))
    return images


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--runs", type=int, default=30, help="boots of each image (default 30)")
    p.add_argument("--jobs", type=int, default=2, help="groups running at once (default 2)")
    p.add_argument("--image-dir", default=os.path.join(ROOT, "build", "efi"))
    # The image of the defaults, whatever `make firmware` was given.
    p.add_argument("--firmware",
                   default=os.path.join(ROOT, "build", "efi", "firmware-variants", "OVMF_CODE_4M.plain.fd"))
    p.add_argument("--ovmf-code", default="/usr/share/OVMF/OVMF_CODE_4M.fd")
    p.add_argument("--kit", default=os.path.join(ROOT, "build", "dist", "DiskSmart"))
    p.add_argument("--timeout", type=float, default=120)
    p.add_argument("--no-sizes", action="store_true", help="leave out the compressed sizes")
    p.add_argument("--no-recompressed", action="store_true",
                   help="leave out the third image (Debian's compressed again with no driver)")
    p.add_argument("--no-connect-firmware",
                   default=os.path.join(ROOT, "build", "efi", "firmware-variants", "OVMF_CODE_4M.connect-0.fd"),
                   help="the firmware image with the storage controllers' connection off")
    p.add_argument("--no-boot-order-case", action="store_true",
                   help="leave out the boot-order case (the ESP disk alone in the boot order, connection on and off)")
    p.add_argument("--parts", action="store_true",
                   help="also boot images that add the drivers one part at a time (the cost of each part)")
    args = p.parse_args()
    needed = [args.firmware, args.ovmf_code] + ([] if args.no_boot_order_case and not args.parts
                                                else [args.no_connect_firmware])
    for path in needed:
        if not os.path.isfile(path):
            raise SystemExit(f"bench-boot: {path} not found (make firmware; cmake --build --preset efi "
                             f"--target firmware-variants)")

    tmp = tempfile.mkdtemp(prefix="disksmart-bench-")
    tool = os.path.join(args.image_dir, "tools", "fwimage")
    # (name, code image, runner options)
    images = [("Debian", args.ovmf_code, ()), ("firmware", args.firmware, ())]
    if not args.no_recompressed:
        # Debian's image through the same codec with no driver: what the
        # drivers themselves cost, apart from the stream's decompression.
        again = os.path.join(tmp, "OVMF_CODE_4M.recompressed.fd")
        subprocess.run([tool, "--in", args.ovmf_code, "--out", again], stdout=subprocess.DEVNULL, check=True)
        images.append(("recompressed", again, ()))
    if not args.no_boot_order_case:
        images.append(("order+connect", args.firmware, ("--boot-order", "esp")))
        images.append(("order", args.no_connect_firmware, ("--boot-order", "esp")))
    if args.parts:
        if args.no_recompressed:
            raise SystemExit("bench-boot: --parts compares against the recompressed image; drop --no-recompressed")
        images += [(label, path, ()) for label, path in part_images(tool, args.ovmf_code, args.kit,
                                                                    args.image_dir, tmp)]
        images.append(("connect-0", args.no_connect_firmware, ()))
        # The "Setup" switch stored by a first boot, on and off.
        for switch in ("on", "off"):
            images.append((f"setup-{switch}", args.firmware,
                           ("--setup-file", switch, "--first-boot", "dmpstore -all -l Setup.var")))

    def group(i):
        with concurrent.futures.ThreadPoolExecutor(len(images)) as each:
            runs = [each.submit(boot, path, args.image_dir, args.timeout, extra) for _, path, extra in images]
            return i, [r.result() for r in runs]

    print(f"bench-boot: {args.runs} runs of {', '.join(n for n, _, _ in images)} at once, {args.jobs} such groups "
          f"at a time; boot to the shell's banner with a healthy SATA disk and NVMe drive; "
          f"{len(os.sched_getaffinity(0))} cores usable (of the machine's {os.cpu_count()}), "
          f"load {os.getloadavg()[0]:.1f}", flush=True)
    if not args.no_boot_order_case:
        print("bench-boot: order+connect / order: the firmware image with the ESP disk alone in the boot order, "
              "the storage controllers connected at ready-to-boot or not", flush=True)
    results = []
    try:
        with concurrent.futures.ThreadPoolExecutor(args.jobs) as pool:
            for i, times in pool.map(group, range(args.runs)):
                results.append(times)
                print(f"bench-boot: {i + 1:3}: " + ", ".join(f"{n} {w:5.2f} s ({c:5.2f} s CPU)"
                                                          for (n, _, _), (w, c) in zip(images, times)), flush=True)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    print(f"bench-boot: {len(results)} groups done, load {os.getloadavg()[0]:.1f}", flush=True)
    names = [n for n, _, _ in images]
    comparisons = [("firmware", "Debian")] + ([("firmware", "recompressed"), ("recompressed", "Debian")]
                                              if "recompressed" in names else [])
    if "order" in names:
        comparisons.append(("order+connect", "order"))
    if args.parts:
        comparisons += [("platform", "recompressed"), ("driver", "platform"), ("health-0", "driver"),
                        ("firmware", "health-0"), ("firmware", "connect-0"), ("setup-on", "setup-off")]
    for kind, index in (("boot time", 0), ("QEMU's processor time", 1)):
        medians = {n: statistics.median(t[k][index] for t in results) for k, n in enumerate(names)}
        print(f"bench-boot: {kind}: medians " + ", ".join(f"{n} {m:.3f} s" for n, m in medians.items()))
        for top, bottom in comparisons:
            a, b = names.index(top), names.index(bottom)
            mr, lo, hi = median_ci([t[a][index] / t[b][index] for t in results])
            ci = f", 95 % interval {lo:.4f} .. {hi:.4f}" if lo is not None else " (too few runs for an interval)"
            verdict = ""
            if lo is not None:
                verdict = ("; within 1 %" if hi <= 1.01 and lo >= 0.99 else
                           "; more than 1 % more" if lo > 1.01 else
                           "; more than 1 % less" if hi < 0.99 else
                           "; not shown within 1 % (the interval reaches past 1.01)" if hi > 1.01 else
                           "; at most 1 % more (the interval reaches below 0.99)")
            print(f"bench-boot: {kind}: {top} / {bottom}: ratio of the medians {medians[top] / medians[bottom]:.4f}, "
                  f"median of the ratios {mr:.4f}{ci}{verdict}")
            md, dlo, dhi = median_ci([t[a][index] - t[b][index] for t in results])
            dci = f", 95 % interval {dlo * 1000:+.0f} .. {dhi * 1000:+.0f} ms" if dlo is not None else ""
            print(f"bench-boot: {kind}: {top} - {bottom}: median of the differences {md * 1000:+.0f} ms{dci}")
    if not args.no_sizes:
        sizes = compressed_sizes(tool, args.ovmf_code, args.kit)
        before, base, _ = sizes["no driver"]
        print(f"bench-boot: LZMA data of the DXE volume: Debian's {before} bytes, compressed again with no "
              f"driver {base} bytes")
        for label, (_, after, seconds) in sizes.items():
            if label != "no driver":
                print(f"bench-boot:   {label}: {after} bytes, {after - base:+d} over no driver, "
                      f"{after - before:+d} over Debian's (tool run {seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())

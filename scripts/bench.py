#!/usr/bin/env python3
"""Runs the benchmark of the driver's operations and sums it up.

1. build/bench/disksmart_bench under Google Benchmark: time per operation.
2. The same binary with --instructions under valgrind's callgrind: the
   instructions of each operation (20 runs between a zero and a dump of the
   counts, divided by 20).
Then one table: each operation beside its baseline (the copies it cannot
avoid), and the scan's slope per controller and per namespace with how far
each point lies from the straight line through the ends.

    bench.py [--binary build/bench/disksmart_bench] [--min-time 0.2]
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys
import tempfile

RUNS = 20
HEALTHY = "baseline: Setup read + 512-byte copy (a healthy check)"
SCAN_READ = "baseline: Setup read + 4,096 + 512-byte copies (a scan read)"
COPY_512 = "baseline: 512-byte copy"
# Operations shown against a baseline.
AGAINST = {
    "SATA check, healthy": HEALTHY,
    "SATA check, healthy, S.M.A.R.T. off": HEALTHY,
    "NVMe check, healthy": HEALTHY,
    "NVMe scan, 1 controller(s) x 1 namespace(s)": SCAN_READ,
    "FetchSmartData, SATA": COPY_512,
    "FetchSmartData, NVMe": COPY_512,
    "ReadSmartSectors, SATA": COPY_512,
    "ReadSmartSectors, NVMe": COPY_512,
}
SCAN = re.compile(r"NVMe scan, (\d+) controller\(s\) x (\d+) namespace\(s\)")


def timings(binary, min_time):
    out = subprocess.run([binary, f"--benchmark_min_time={min_time}", "--benchmark_format=json"],
                         capture_output=True, text=True, check=True).stdout
    return {b["name"]: b["real_time"] for b in json.loads(out)["benchmarks"]}


def instructions(binary):
    with tempfile.TemporaryDirectory() as tmp:
        base = os.path.join(tmp, "callgrind.out")
        subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={base}", binary, "--instructions"],
                       capture_output=True, text=True, check=True)
        counts = {}
        for path in glob.glob(base + "*"):
            name = total = None
            with open(path, errors="replace") as f:
                for line in f:
                    if line.startswith("desc: Trigger: Client Request: "):
                        name = line.split(": ", 3)[3].strip()
                    elif line.startswith("summary:") or line.startswith("totals:"):
                        total = int(line.split()[1])
            if name is not None and total is not None:
                counts[name] = total / RUNS
        return counts


def slope(points):
    """Least-squares slope and intercept, and the largest distance of a point from the line."""
    n = len(points)
    mx = sum(x for x, _ in points) / n
    my = sum(y for _, y in points) / n
    sxx = sum((x - mx) ** 2 for x, _ in points)
    k = sum((x - mx) * (y - my) for x, y in points) / sxx if sxx else 0.0
    b = my - k * mx
    worst = max(abs(y - (k * x + b)) / max(y, 1e-9) for x, y in points)
    return k, b, worst


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default="build/bench/disksmart_bench")
    parser.add_argument("--min-time", default="0.2")
    args = parser.parse_args()

    print("timing (Google Benchmark) ...", file=sys.stderr)
    t = timings(args.binary, args.min_time)
    print("instructions (valgrind --tool=callgrind) ...", file=sys.stderr)
    ir = instructions(args.binary)

    print(f"| operation | time (ns) | instructions | baseline | baseline time (ns) | baseline instructions | x time | x instructions |")
    print("|---|---:|---:|---|---:|---:|---:|---:|")
    for name in t:
        if name.startswith("baseline:") or SCAN.match(name) and name not in AGAINST:
            continue
        row = f"| {name} | {t[name]:,.0f} | {ir.get(name, 0):,.0f} |"
        base = AGAINST.get(name)
        if base:
            row += (f" {base[len('baseline: '):]} | {t[base]:,.0f} | {ir.get(base, 0):,.0f} |"
                    f" {t[name] / t[base]:.1f} | {ir.get(name, 0) / max(ir.get(base, 1), 1):.1f} |")
        else:
            row += " | | | | |"
        print(row)
    for name in (HEALTHY, SCAN_READ, COPY_512):
        print(f"| {name} | {t[name]:,.0f} | {ir.get(name, 0):,.0f} | | | | | |")

    print()
    print("| scan | controllers | namespaces | time (ns) | instructions |")
    print("|---|---:|---:|---:|---:|")
    by_controller, by_namespace = [], []
    for name in t:
        m = SCAN.match(name)
        if not m:
            continue
        k, n = int(m.group(1)), int(m.group(2))
        print(f"| {name} | {k} | {n} | {t[name]:,.0f} | {ir.get(name, 0):,.0f} |")
        if n == 1:
            by_controller.append((k, t[name], ir.get(name, 0)))
        if k == 1:
            by_namespace.append((n, t[name], ir.get(name, 0)))
    print()
    for label, series in (("per controller", by_controller), ("per namespace", by_namespace)):
        if len(series) < 2:
            continue
        kt, bt, wt = slope([(x, y) for x, y, _ in series])
        ki, bi, wi = slope([(x, z) for x, _, z in series])
        print(f"scan slope {label}: {kt:,.1f} ns and {ki:,.0f} instructions "
              f"(fixed part {bi:,.0f} instructions); largest distance of a point from the line: "
              f"{100 * wi:.1f} % of its instructions, {100 * wt:.1f} % of its time "
              f"({series[0][0]} to {series[-1][0]})")


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""A Debian 12 system booted by the firmware image, end to end: the disk of
scripts/debian-image.py (systemd-boot on its ESP, the package of `make deb`
installed by dpkg -i) on AHCI port 0, the only disk in the boot order, a
second SATA disk and an NVMe drive, the F1 time-out variant of the firmware
image (nobody at the keyboard). QEMU's user network forwards a loopback port
to the guest's node_exporter; a Prometheus server on the host (loopback, its
own configuration and data folder) scrapes it with the package's alerting
rules.

  boot_test.py failing   the NVMe drive's critical warning 0x02: its gauge 1
                         with disk="/dev/nvme0", both SATA disks 0, the alert
                         firing for the NVMe drive alone, the service failed,
                         its warning line on the serial console
  boot_test.py healthy   every disk passed, no alert, the service succeeded
  boot_test.py stale     a boot that skips the service (its unit's condition,
                         as a masked unit would): node_exporter serves the
                         textfile left from before, older than the boot, and
                         the stale-report alert fires

In every case the NVMe driver is loaded 10 s into the boot (not by udev),
after disksmart-report has started: the drive gets its Linux name through
the service's wait for it.

What the case saw (serial log, metrics, alerts, the guest's devices in /sys)
stays in build/debian/cases/CASE/.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request
from datetime import datetime
from urllib.parse import quote

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FIRMWARE = os.path.join(ROOT, "build", "efi", "firmware-variants", "OVMF_CODE_4M.f1-3.fd")
OVMF_VARS = "/usr/share/OVMF/OVMF_VARS_4M.fd"
DEB_DIR = os.path.join(ROOT, "build", "deb")
RULES_IN_PACKAGE = "usr/share/disksmart-report/disksmart-report.rules.yml"
BOOT_SECONDS = 600   # under -accel tcg about two minutes; room for a loaded 2-core machine
ALERT_SECONDS = 60

CASES = {
    "failing": {"warning": 2, "expected": {"/dev/nvme0": 1, "/dev/sda": 0, "/dev/sdb": 0},
                "unit": "ActiveState=failed Result=exit-code", "unit_state": "failed", "exit_status": 8,
                "alerts": [("DiskFailingAtBoot", "/dev/nvme0")]},
    "healthy": {"warning": 0, "expected": {"/dev/nvme0": 0, "/dev/sda": 0, "/dev/sdb": 0},
                "unit": "ActiveState=active Result=success", "unit_state": "active", "exit_status": 0, "alerts": []},
    # The textfile of the image's making: no report then (exit 2), written before this boot.
    "stale": {"warning": 0, "expected": {}, "smbios_serial": "disksmart-skip-report",
              "unit": "ActiveState=inactive Result=exec-condition", "unit_state": "inactive", "exit_status": 2,
              "present": 0, "alerts": [("DiskReportMissing", None), ("DiskReportStale", None)]},
}
# The serial numbers QEMU gives its drives, by device path (Linux may name
# the SATA disks sda and sdb either way round), in a report that has them
# (version 2).
SERIALS = {"PciRoot(0x0)/Pci(0x2,0x0)": "nvme1", "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x0,0xFFFF,0x0)": "QM00001",
           "PciRoot(0x0)/Pci(0x1F,0x2)/Sata(0x1,0xFFFF,0x0)": "QM00003"}
KINDS = {"/dev/nvme0": "nvme", "/dev/sda": "sata", "/dev/sdb": "sata"}


class Failure(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def on_free_port(start, stderr_path, words, tries=5):
    """(process, port) of START(port) on a loopback port free when picked:
    another case (this one's twin, or another worktree's) may take the port
    between its pick and its use, and then the process ends at once saying
    WORDS; it is started again on another port."""
    for _ in range(tries):
        port = free_port()
        process = start(port)
        time.sleep(2)
        if process.poll() is None:
            return process, port
        with open(stderr_path, errors="replace") as f:
            if words not in f.read():
                return process, port  # ended for another reason: the caller says why
    raise Failure("no free loopback port in %d tries (%s)" % (tries, words))


def get(url, timeout=5):
    with urllib.request.urlopen(url, timeout=timeout) as r:
        return r.read().decode()


def samples(text, name):
    """(labels, value) of each sample of metric NAME in the text format."""
    out = []
    for line in text.splitlines():
        m = re.match(r"^%s(?:\{(.*)\})? (\S+)$" % re.escape(name), line)
        if m:
            labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(1) or ""))
            out.append((labels, float(m.group(2))))
    return out


def package_file(tmp):
    debs = [n for n in os.listdir(DEB_DIR) if n.startswith("disksmart-report_") and n.endswith("_all.deb")]
    if len(debs) != 1:
        raise Failure("want one disksmart-report_*_all.deb in %s (make deb), found %s" % (DEB_DIR, debs))
    deb = os.path.join(DEB_DIR, debs[0])
    unpacked = os.path.join(tmp, "deb")
    subprocess.run(["dpkg-deb", "-x", deb, unpacked], check=True)
    return deb, os.path.join(unpacked, RULES_IN_PACKAGE)


def boot(case, disk, tmp, log_path, port, firmware=FIRMWARE, extra=()):
    """QEMU of the case's machine, booting FIRMWARE; EXTRA: more of QEMU's arguments."""
    vars_copy = os.path.join(tmp, "OVMF_VARS.fd")
    shutil.copy(OVMF_VARS, vars_copy)
    for name in ("sata1", "nvme1"):
        with open(os.path.join(tmp, name + ".img"), "wb") as f:
            f.truncate(16 << 20)
    warning = ",smart_critical_warning=%d" % case["warning"] if case["warning"] else ""
    cmd = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg", "-smp", "2", "-m", "1024",
           "-no-reboot", "-display", "none", "-serial", "file:" + log_path,
           "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + firmware,
           "-drive", "if=pflash,format=raw,unit=1,file=" + vars_copy,
           # The Debian disk: AHCI port 0, the boot order's only entry; written to a snapshot only.
           "-drive", "id=debian,if=none,format=raw,snapshot=on,file=" + disk,
           "-device", "ide-hd,drive=debian,bus=ide.0,bootindex=0",
           "-drive", "id=sata1,if=none,format=raw,file=" + os.path.join(tmp, "sata1.img"),
           "-device", "ide-hd,drive=sata1,bus=ide.1",
           "-drive", "id=nvme1,if=none,format=raw,file=" + os.path.join(tmp, "nvme1.img"),
           "-device", "nvme,serial=nvme1,drive=nvme1" + warning,
           # node_exporter's port on this machine's loopback; the guest reaches nothing else.
           "-netdev", "user,id=net0,restrict=on,hostfwd=tcp:127.0.0.1:%d-:9100" % port,
           "-device", "virtio-net-pci,netdev=net0,romfile="]
    if case.get("smbios_serial"):
        cmd += ["-smbios", "type=1,serial=" + case["smbios_serial"]]
    return start(cmd + list(extra), tmp, "qemu")


def start(cmd, tmp, name):
    """CMD with its error output in TMP/NAME.stderr."""
    with open(os.path.join(tmp, name + ".stderr"), "w") as stderr:
        return subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=stderr)


def on_port(cmd_of_port, tmp, name):
    """(process, port) of a server started on a free loopback port (again on
    another one when another run took it first)."""
    return on_free_port(lambda port: start(cmd_of_port(port), tmp, name),
                        os.path.join(tmp, name + ".stderr"), "address already in use")


def prometheus_config(rules, guest_port, alertmanager_port=None, instance=None):
    """A Prometheus configuration that scrapes the guest's node_exporter every
    second with RULES, sending its alerts to ALERTMANAGER_PORT when given and
    naming the target INSTANCE when given."""
    alerting = ("alerting:\n  alertmanagers:\n    - static_configs:\n        - targets: ['127.0.0.1:%d']\n"
                % alertmanager_port if alertmanager_port else "")
    labels = "        labels:\n          instance: %s\n" % instance if instance else ""
    return ("global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
            "rule_files:\n  - %s\n%s"
            "scrape_configs:\n  - job_name: disksmart-guest\n    static_configs:\n"
            "      - targets: ['127.0.0.1:%d']\n%s" % (rules, alerting, guest_port, labels))


def start_prometheus(config, tmp):
    """(process, API address) of a Prometheus server of CONFIG with its data in TMP."""
    server, web = on_port(lambda web: [
        "prometheus", "--config.file=" + config, "--storage.tsdb.path=" + os.path.join(tmp, "tsdb"),
        "--web.listen-address=127.0.0.1:%d" % web, "--log.level=warn"], tmp, "prometheus")
    return server, "http://127.0.0.1:%d/api/v1/" % web


def query(api, expr):
    return json.loads(get(api + "query?query=" + quote(expr, safe="")))["data"]["result"]


def wait_evaluated(api, processes, scraped, deadline, what):
    """The alerts once Prometheus at API has evaluated its rules (all of them
    healthy) after the first scrape that SCRAPED(api) says holds what the
    case waits for; a process of PROCESSES that ends fails the case. WHAT:
    the series waited for, as the failure names them."""
    scraped_at = None
    while time.monotonic() < deadline:
        for p in processes:
            if p.poll() is not None:
                raise Failure("%s ended (status %d)" % (p.args[0], p.returncode))
        try:
            if scraped_at is None:
                if scraped(api):
                    scraped_at = time.time()
            else:
                groups = json.loads(get(api + "rules"))["data"]["groups"]
                group = [g for g in groups if g["name"] == "disksmart-report"]
                if not group:
                    raise Failure("prometheus did not load the rule group disksmart-report")
                bad = [r for g in groups for r in g["rules"] if r.get("health") not in ("ok", "unknown")]
                if bad:
                    raise Failure("rules: %s" % bad)
                if rfc3339(group[0]["lastEvaluation"]) > scraped_at + 1:
                    return json.loads(get(api + "alerts"))["data"]["alerts"]
        except (urllib.error.URLError, OSError, ValueError, KeyError):
            pass
        time.sleep(0.5)
    raise Failure("prometheus: %s" % ("no series of %s in time" % what if scraped_at is None
                                      else "the rules not evaluated after the scrape in time"))


def console(log_path):
    try:
        with open(log_path, "rb") as f:
            return f.read().decode("utf-8", "replace").replace("\r", "")
    except FileNotFoundError:
        return ""


def wait_for_guest(qemu, log_path, port, deadline):
    """node_exporter's metrics once they hold the report and the probe has
    printed the service's state."""
    while time.monotonic() < deadline:
        if qemu.poll() is not None:
            raise Failure("QEMU ended (status %d) before the guest's metrics could be read" % qemu.returncode)
        if "DISKSMART JOURNAL WARNINGS END" in console(log_path):
            try:
                metrics = get("http://127.0.0.1:%d/metrics" % port)
                if samples(metrics, "disksmart_boot_report_present"):
                    return metrics
            except (urllib.error.URLError, OSError):
                pass
        time.sleep(2)
    raise Failure("no disksmart metrics from the guest's node_exporter within %d s" % BOOT_SECONDS)


def prometheus_alerts(rules, port, tmp):
    """The alerts of a Prometheus server that scraped the guest and evaluated
    the rules at least once after the first scrape that held the metrics."""
    config = os.path.join(tmp, "prometheus.yml")
    with open(config, "w") as f:
        f.write(prometheus_config(rules, port))
    server, api = start_prometheus(config, tmp)
    try:
        return wait_evaluated(api, [server], lambda api: len(query(api, "disksmart_boot_report_exit_status")) == 1,
                              time.monotonic() + ALERT_SECONDS, "the guest's report")
    finally:
        server.kill()
        server.wait()


def rfc3339(text):
    """Seconds since the epoch of Prometheus's time stamps (nanoseconds cut)."""
    m = re.match(r"^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?(Z|[+-]\d\d:\d\d)$", text)
    if not m:
        raise ValueError(text)
    zone = "+00:00" if m.group(3) == "Z" else m.group(3)
    return datetime.fromisoformat(m.group(1) + zone).timestamp() + float("0." + (m.group(2) or "0"))


def check(case, metrics, alerts, serial):
    problems = []
    gauges = samples(metrics, "disksmart_boot_disk_failing")
    seen = {labels.get("disk"): value for labels, value in gauges}
    if seen != case["expected"]:
        problems.append("disksmart_boot_disk_failing by disk: %s, want %s" % (seen, case["expected"]))
    versions = [v for _, v in samples(metrics, "disksmart_boot_report_version")]
    for labels, value in gauges:
        disk = labels.get("disk")
        if disk in KINDS and labels.get("kind") != KINDS[disk]:
            problems.append("%s: kind %r" % (disk, labels.get("kind")))
        # Identity labels only: the verdict is the value.
        if "verdict" in labels or "detail" in labels:
            problems.append("%s: verdict or detail as a label: %s" % (disk, labels))
        want = SERIALS.get(labels.get("device_path"))
        if versions and versions[0] >= 2 and labels.get("serial") != want:
            problems.append("%s: serial %r, want %r" % (disk, labels.get("serial"), want))
    for metric, want in [("disksmart_boot_report_present", case.get("present", 1)),
                         ("disksmart_boot_report_exit_status", case["exit_status"]),
                         ("node_textfile_scrape_error", 0)]:
        values = [v for _, v in samples(metrics, metric)]
        if values != [want]:
            problems.append("%s: %s, want [%s]" % (metric, values, want))
    # The unit's state as node_exporter's systemd collector shows it to monitoring.
    states = {labels.get("state"): value for labels, value in samples(metrics, "node_systemd_unit_state")
              if labels.get("name") == "disksmart-report.service"}
    if states.get(case["unit_state"]) != 1 or sum(states.values()) != 1:
        problems.append("node_systemd_unit_state of disksmart-report.service: %s, want %s" % (states, case["unit_state"]))
    firing = sorted((a["labels"].get("alertname"), a["labels"].get("disk")) for a in alerts if a["state"] == "firing")
    if firing != case["alerts"] or len(alerts) != len(case["alerts"]):
        problems.append("alerts %s, want firing %s" % ([(a["labels"], a["state"]) for a in alerts], case["alerts"]))
    for alert in alerts:
        summary = alert.get("annotations", {}).get("summary", "")
        if "disk" in alert["labels"] and alert["labels"]["disk"] not in summary:
            problems.append("the alert's summary does not name its disk: %r" % summary)
    # The service's lines as the journal forwards them to the console: a
    # failing disk at warning priority, the passed ones (info) not.
    forwarded = re.findall(r"disksmart-report\[\d+\]: (\S+ +.*)", serial)
    failing_lines = [l for l in forwarded if re.match(r"NVMe +QEMU NVMe Ctrl +\S+ +FAILING \(critical warning 0x02\) ", l)]
    if case["warning"] and not failing_lines:
        problems.append("no warning line of the service on the console")
    if not case["warning"] and forwarded:
        problems.append("lines of the service on the console, all disks healthy: %s" % forwarded)
    if any(l.startswith("SATA") for l in forwarded):
        problems.append("a passed disk's line at warning priority: %s" % forwarded)
    # The NVMe drive came up after the service had started: a late drive, which the service waited for.
    started = re.search(r"DISKSMART STARTED: (\d+)", serial)
    probed = re.search(r"\[ *(\d+\.\d+)\] nvme nvme0: pci function", serial)
    if case["unit_state"] != "inactive":
        if not started or not probed or float(probed.group(1)) * 1e6 <= int(started.group(1)):
            problems.append("the NVMe driver came up at %s s, the service started at %s us: not a late drive" % (
                probed.group(1) if probed else None, started.group(1) if started else None))
    unit = re.search(r"DISKSMART UNIT: (.*)", serial)
    if not unit or unit.group(1).strip() != case["unit"]:
        problems.append("the unit: %r, want %r" % (unit.group(1) if unit else None, case["unit"]))
    journal = re.search(r"DISKSMART JOURNAL WARNINGS BEGIN\n(.*?)DISKSMART JOURNAL WARNINGS END", serial, re.S)
    warnings = [l for l in (journal.group(1) if journal else "").splitlines() if l.strip()]
    journal_failing = [l for l in warnings if "FAILING" in l]
    if case["warning"] and len(journal_failing) != 1:
        problems.append("journalctl -b -p warning: %s, want the failing NVMe drive's line" % warnings)
    if not case["warning"] and journal_failing:
        problems.append("journalctl -b -p warning: %s, want no failing disk" % warnings)
    if case["warning"] and "Resuming in 1 s..." not in serial:
        problems.append("no F1 count-down of the firmware's warning on the console")
    return problems


def main():
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        raise SystemExit("usage: boot_test.py %s" % "|".join(CASES))
    name = sys.argv[1]
    case = CASES[name]
    out = os.path.join(ROOT, "build", "debian", "cases", name)
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for need in (FIRMWARE, OVMF_VARS):
        if not os.path.isfile(need):
            raise SystemExit("debian %s: %s is missing (cmake --build --preset efi --target firmware-variants; "
                             "Debian's ovmf)" % (name, need))
    # A kill (ctest's time-out) ends QEMU and Prometheus too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    start = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        deb, rules = package_file(tmp)
        disk = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "debian-image.py"), "disk", "--deb", deb],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
        log_path = os.path.join(out, "serial.log")
        qemu, port = on_free_port(lambda port: boot(case, disk, tmp, log_path, port),
                                  os.path.join(tmp, "qemu.stderr"), "host forwarding")
        try:
            metrics = wait_for_guest(qemu, log_path, port, start + BOOT_SECONDS)
            booted = time.monotonic() - start
            alerts = prometheus_alerts(rules, port, tmp)
            serial = console(log_path)
        except Failure as e:
            tail = console(log_path)[-3000:]
            print("debian %s: FAILED: %s\n--- the serial console's end:\n%s" % (name, e, tail))
            return 1
        finally:
            qemu.kill()
            qemu.wait()
    with open(os.path.join(out, "metrics.txt"), "w") as f:
        f.write(metrics)
    with open(os.path.join(out, "alerts.json"), "w") as f:
        json.dump(alerts, f, indent=2)
    listing = re.search(r"DISKSMART SYS BEGIN\n(.*?)DISKSMART SYS END", serial, re.S)
    with open(os.path.join(out, "sys.txt"), "w") as f:
        f.write(listing.group(1) if listing else "")
    problems = check(case, metrics, alerts, serial)
    for line in metrics.splitlines():
        if line.startswith(("disksmart_", "node_textfile_scrape_error", "node_systemd_unit_state")):
            print("  " + line)
    for alert in alerts:
        print("  alert %s %s: %s" % (alert["state"], alert["labels"], alert["annotations"].get("summary")))
    print("debian %s: metrics after %.0f s, %.0f s in all" % (name, booted, time.monotonic() - start))
    for problem in problems:
        print("debian %s: FAILED: %s" % (name, problem))
    print("debian %s: %s (serial log, metrics and alerts in %s)" % (name, "FAILED" if problems else "passed",
                                                                  os.path.relpath(out, ROOT)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())

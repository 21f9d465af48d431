#!/usr/bin/env python3
"""The early signs of a disk, end to end as a fleet runs it: a Debian 12
system booted twice by the firmware variant "signs", whose test-only
DiskSmartFakeDisks hands the driver two SATA disks of tables that QEMU's
fw_cfg file opt/disksmart/disks gives (tests/efi/fake_disks/fake_disks.h);
the host changes them between the boots, as a disk's counters grow between
two boots of a machine (the machine as in boot_test.py's cases: QEMU's own
disks beside them, healthy):

  boot 1   FLEET-0001 and FLEET-0002 with no pending or reallocated sectors
  boot 2   FLEET-0001 with 8 pending (197) and 24 reallocated (5) sectors;
           FLEET-0002 unchanged

A Prometheus server on the loopback (its own configuration; one data folder
and one server for both boots, so the disks' series continue across the
reboot) scrapes the guest's node_exporter with the package's rules and sends
its alerts to Debian's prometheus-alertmanager, which routes them to a
webhook receiver of this script. The case passes when, after boot 2, a
notification names FLEET-0001 and its signs (a pending-sector alert and a
reallocated-sectors-grown alert), and nothing named FLEET-0002 or fired
after boot 1.

  signs_test.py        the case (build/debian/cases/signs/: serial logs and
                       metrics of each boot, the alerts, notifications.json)
"""
import http.server
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_test  # noqa: E402  (its helpers: ports, the guest's metrics, the package's rules)
from boot_test import Failure, console, get, on_port, query, samples  # noqa: E402

ROOT = boot_test.ROOT
FIRMWARE = os.path.join(ROOT, "build", "efi", "firmware-variants", "OVMF_CODE_4M.signs.fd")
OVMF_VARS = boot_test.OVMF_VARS
BOOT_SECONDS = 600     # each boot, under TCG on a loaded machine
NOTIFY_SECONDS = 90    # from the second boot's metrics to the notification
QUIET_SECONDS = 8      # after the first boot's metrics: evaluations that must fire nothing

SERIAL = "FLEET-0001"
HEALTHY_SERIAL = "FLEET-0002"
MODEL = "DiskSmart Fleet Disk"


def tables(pending, reallocated):
    """The fw_cfg tables of one boot: the disk that grows its signs, and one
    that stays healthy."""
    return ("serial %s\nmodel %s\nfirmware FW1.0\nwwn 5000c500a1b2c3d4\n"
            "attr 5 %d 100 100 10\nattr 9 12000\nattr 187 0\nattr 188 0\nattr 194 34\n"
            "attr 197 %d\nattr 198 0\n"
            "disk\nserial %s\nmodel %s\nfirmware FW1.0\n"
            "attr 5 0 100 100 10\nattr 9 12000\nattr 187 0\nattr 188 0\nattr 194 33\nattr 197 0\nattr 198 0\n"
            % (SERIAL, MODEL, reallocated, pending, HEALTHY_SERIAL, MODEL))


BOOTS = [tables(pending=0, reallocated=0), tables(pending=8, reallocated=24)]
# The signs the notification must name for SERIAL: alert names holding these
# words; the reader's series of the same words hold the tables' values.
SIGNS = ["Pending", "Realloc"]
SIGN_VALUES = [{"Pending": 0, "Realloc": 0}, {"Pending": 8, "Realloc": 24}]


def boot(disk, tmp, index, log_path, port):
    """The machine of boot_test.py's cases (the Debian disk, a blank SATA disk,
    a healthy NVMe drive, node_exporter's port) with the signs variant and
    this boot's tables as the fw_cfg file: its boot() with the firmware and
    one more QEMU argument."""
    table = os.path.join(tmp, "disks-%d.txt" % (index + 1))
    with open(table, "w") as f:
        f.write(BOOTS[index])
    return boot_test.boot({"warning": 0}, disk, tmp, log_path, port, firmware=FIRMWARE,
                          extra=["-fw_cfg", "name=opt/disksmart/disks,file=" + table])


class Receiver:
    """Alertmanager's webhook posts, collected on a loopback port."""

    def __init__(self):
        self.posts = []
        self.lock = threading.Lock()
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", 0)))
                try:
                    post = json.loads(body)
                except ValueError:
                    post = {"unreadable": body.decode("utf-8", "replace")}
                with receiver.lock:
                    receiver.posts.append(post)
                self.send_response(200)
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def received(self):
        with self.lock:
            return list(self.posts)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Monitoring:
    """Alertmanager routing everything to the receiver at once, and a
    Prometheus server that scrapes the guest every second (the target named
    instance="fleet-host-1" whatever its port) and sends it its alerts."""

    def __init__(self, rules, receiver, tmp):
        self.rules, self.tmp = rules, tmp
        am_config = os.path.join(tmp, "alertmanager.yml")
        with open(am_config, "w") as f:
            f.write("route:\n  receiver: loopback\n  group_by: ['alertname', 'serial']\n"
                    "  group_wait: 1s\n  group_interval: 1s\n  repeat_interval: 1h\n"
                    "receivers:\n  - name: loopback\n    webhook_configs:\n"
                    "      - url: 'http://127.0.0.1:%d/'\n        send_resolved: false\n" % receiver.port)
        self.alertmanager, self.am_port = on_port(lambda port: [
            "prometheus-alertmanager", "--config.file=" + am_config, "--storage.path=" + os.path.join(tmp, "alertmanager"),
            "--web.listen-address=127.0.0.1:%d" % port,
            # No cluster: it would listen on a fixed port other runs share.
            "--cluster.listen-address=", "--log.level=warn"], tmp, "alertmanager")
        self.processes = [self.alertmanager]
        self.config = os.path.join(tmp, "prometheus.yml")
        self.guest_port = None

    def scrape(self, guest_port):
        """Prometheus scraping the guest at guest_port: started at the first
        boot, its configuration loaded again when a boot's port differs."""
        if guest_port == self.guest_port:
            return
        with open(self.config, "w") as f:
            f.write(boot_test.prometheus_config(self.rules, guest_port, self.am_port, "fleet-host-1"))
        if self.guest_port is None:
            self.prometheus, self.api = boot_test.start_prometheus(self.config, self.tmp)
            self.processes.append(self.prometheus)
        else:
            self.prometheus.send_signal(signal.SIGHUP)
        self.guest_port = guest_port

    def stop(self):
        for p in self.processes:
            p.kill()
            p.wait()


def wait_for_report(qemu, port, deadline):
    """node_exporter's metrics once they hold this boot's report (the disk's
    image carries a textfile of its making, without one) with the disks."""
    while time.monotonic() < deadline:
        if qemu.poll() is not None:
            raise Failure("QEMU ended (status %d) before the guest's metrics could be read" % qemu.returncode)
        try:
            metrics = get("http://127.0.0.1:%d/metrics" % port)
            present = [v for _, v in samples(metrics, "disksmart_boot_report_present")]
            serials = {disk_id(labels) for labels, _ in samples(metrics, "disksmart_boot_disk_failing")}
            if present == [1] and {SERIAL, HEALTHY_SERIAL} <= serials:
                return metrics
        except OSError:
            pass
        time.sleep(2)
    raise Failure("no report with the disks %s from the guest's node_exporter in time" % [SERIAL, HEALTHY_SERIAL])


def disk_id(labels):
    """What names a disk in the series and alerts: its serial number."""
    return labels.get("serial")


def started(qemu):
    """QEMU still running 2 s after its start (it ends at once when its
    forwarded port is taken)."""
    time.sleep(2)
    return qemu.poll() is None


def wait_scraped(api, processes, serials, deadline):
    """Until Prometheus holds this boot's disks (by serial) and has evaluated
    its rules after that scrape; returns the alerts then."""
    def scraped(api):
        return set(serials) <= {disk_id(r["metric"]) for r in query(api, "disksmart_boot_disk_failing")}
    return boot_test.wait_evaluated(api, processes, scraped, deadline, "the disks %s" % serials)


def alerts_of(posts):
    """(alertname, serial, status, summary) of every alert the receiver got."""
    out = []
    for post in posts:
        for alert in post.get("alerts", []):
            labels = alert.get("labels", {})
            out.append((labels.get("alertname"), disk_id(labels), alert.get("status"),
                        alert.get("annotations", {}).get("summary", "")))
    return out


def signs_named(posts):
    """The signs of SIGNS that firing alerts for SERIAL name, with a summary
    that names the serial number."""
    found = set()
    for name, serial, status, summary in alerts_of(posts):
        if serial == SERIAL and status == "firing" and SERIAL in summary:
            found |= {s for s in SIGNS if s.lower() in (name or "").lower()}
    return found


def run(out):
    start_time = time.monotonic()
    with tempfile.TemporaryDirectory() as tmp:
        deb, rules = boot_test.package_file(tmp)
        disk = subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "debian-image.py"), "disk", "--deb", deb],
                              check=True, stdout=subprocess.PIPE, text=True).stdout.strip().splitlines()[-1]
        receiver = Receiver()
        monitoring = Monitoring(rules, receiver, tmp)
        result = {"boots": []}
        try:
            port = None
            for index in range(len(BOOTS)):
                log_path = os.path.join(out, "serial-%d.log" % (index + 1))
                # The port of the first boot again where it is still free.
                qemu = boot(disk, tmp, index, log_path, port) if port else None
                if qemu is None or not started(qemu):
                    qemu, port = boot_test.on_free_port(lambda p: boot(disk, tmp, index, log_path, p),
                                                        os.path.join(tmp, "qemu.stderr"), "host forwarding")
                try:
                    monitoring.scrape(port)
                    processes, api = monitoring.processes, monitoring.api
                    metrics = wait_for_report(qemu, port, time.monotonic() + BOOT_SECONDS)
                    booted = time.monotonic() - start_time
                    with open(os.path.join(out, "metrics-%d.txt" % (index + 1)), "w") as f:
                        f.write(metrics)
                    alerts = wait_scraped(api, processes, [SERIAL, HEALTHY_SERIAL], time.monotonic() + 60)
                    if index == 0:
                        time.sleep(QUIET_SECONDS)
                        alerts = json.loads(get(api + "alerts"))["data"]["alerts"]
                    else:
                        deadline = time.monotonic() + NOTIFY_SECONDS
                        while time.monotonic() < deadline and signs_named(receiver.received()) != set(SIGNS):
                            time.sleep(1)
                        time.sleep(2)  # anything else the same evaluations send
                        alerts = json.loads(get(api + "alerts"))["data"]["alerts"]
                    result["boots"].append({"metrics_after": round(booted), "alerts": alerts,
                                            "posts": len(receiver.received())})
                finally:
                    qemu.kill()
                    qemu.wait()
        except Failure as e:
            print("debian signs: FAILED: %s" % e)
            for index in range(len(BOOTS)):
                tail = console(os.path.join(out, "serial-%d.log" % (index + 1)))[-2000:]
                if tail:
                    print("--- boot %d's serial console, its end:\n%s" % (index + 1, tail))
            return 1
        finally:
            monitoring.stop()
            receiver.close()
            for name in ("prometheus", "alertmanager"):
                if os.path.exists(os.path.join(tmp, name + ".stderr")):
                    shutil.copy(os.path.join(tmp, name + ".stderr"), os.path.join(out, name + ".log"))
            # What was received, also when the case failed.
            with open(os.path.join(out, "notifications.json"), "w") as f:
                json.dump(receiver.received(), f, indent=2)
    posts = receiver.received()
    with open(os.path.join(out, "alerts.json"), "w") as f:
        json.dump([b["alerts"] for b in result["boots"]], f, indent=2)
    metrics = [open(os.path.join(out, "metrics-%d.txt" % (i + 1))).read() for i in range(len(BOOTS))]
    problems = check(result, posts, metrics)
    for index, b in enumerate(result["boots"]):
        for labels, value in samples(metrics[index], "disksmart_boot_disk_failing"):
            name = disk_id(labels)
            signs = sign_values(metrics[index], name) if name else {}
            print("  boot %d: %s failing %g%s" % (index + 1, name or labels.get("device_path"), value,
                                                "".join(", %s %g" % (n, v) for n, v in sorted(signs.items()))))
        for alert in b["alerts"]:
            print("  boot %d: alert %s %s: %s" % (index + 1, alert["state"], alert["labels"].get("alertname"),
                                                  alert.get("annotations", {}).get("summary")))
    for name, serial, status, summary in alerts_of(posts):
        print("  notification: %s %s %s: %s" % (status, name, serial, summary))
    print("debian signs: two boots in %.0f s" % (time.monotonic() - start_time))
    for problem in problems:
        print("debian signs: FAILED: %s" % problem)
    print("debian signs: %s (serial logs, metrics, alerts and notifications.json in %s)"
          % ("FAILED" if problems else "passed", os.path.relpath(out, ROOT)))
    return 1 if problems else 0


def sign_values(metrics, serial):
    """{metric name: value} of the reader's series for the disk of that serial
    number whose names hold a word of SIGNS (e.g. its pending-sector gauge)."""
    out = {}
    for line in metrics.splitlines():
        m = re.match(r"^(disksmart_\w+)\{(.*)\} (\S+)$", line)
        if m and any(s.lower() in m.group(1).lower() for s in SIGNS):
            labels = dict(re.findall(r'(\w+)="((?:[^"\\]|\\.)*)"', m.group(2)))
            if disk_id(labels) == serial:
                out[m.group(1)] = float(m.group(3))
    return out


def check(result, posts, metrics):
    problems = []
    # The counters as the reader exported them at each boot: the tables' values.
    for index, want in enumerate(SIGN_VALUES):
        got = sign_values(metrics[index], SERIAL)
        for sign, value in want.items():
            values = [v for name, v in got.items() if sign.lower() in name.lower()]
            if values != [value]:
                problems.append("boot %d: the series of %s for %s: %s, want one of value %s"
                                % (index + 1, sign, SERIAL, got, value))
    first, second = result["boots"]
    if first["alerts"]:
        problems.append("alerts after the first boot (no signs yet): %s" % [a["labels"] for a in first["alerts"]])
    if first["posts"]:
        problems.append("notifications after the first boot: %s" % alerts_of(posts[:first["posts"]]))
    missing = set(SIGNS) - signs_named(posts)
    if missing:
        problems.append("no notification names %s with the sign(s) %s: %s" % (SERIAL, sorted(missing), alerts_of(posts)))
    others = [a for a in alerts_of(posts) if a[1] != SERIAL]
    if others:
        problems.append("notifications for other disks than %s: %s" % (SERIAL, others))
    firing = [a for a in second["alerts"] if disk_id(a["labels"]) != SERIAL]
    if firing:
        problems.append("alerts for other disks after the second boot: %s" % [a["labels"] for a in firing])
    return problems


def main():
    if len(sys.argv) != 1:
        raise SystemExit("usage: signs_test.py")
    out = os.path.join(ROOT, "build", "debian", "cases", "signs")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    for need in (FIRMWARE, OVMF_VARS):
        if not os.path.isfile(need):
            raise SystemExit("debian signs: %s is missing (cmake --build --preset efi --target firmware-variants; "
                             "Debian's ovmf)" % need)
    # A kill (ctest's time-out) ends QEMU, Prometheus and Alertmanager too.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(1))
    return run(out)


if __name__ == "__main__":
    sys.exit(main())

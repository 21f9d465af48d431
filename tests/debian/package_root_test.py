#!/usr/bin/env python3
"""The package in a throw-away Debian 12 root (the base system of
scripts/debian-image.py, with prometheus-node-exporter): dpkg -i enables the
service, the service's command writes its textfile there (in the folder the
package shares with prometheus-node-exporter), dpkg -r takes the
program and the metrics away, and dpkg -P leaves the tree as it was before
the installation, but for dpkg's own records."""
import glob
import os
import stat
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
TEXTFILE = "var/lib/prometheus/node-exporter/disksmart.prom"
WANTS = "etc/systemd/system/multi-user.target.wants/disksmart-report.service"
# What dpkg and its triggers write whatever the package: its database, logs,
# caches.
RECORDS = ("var/lib/dpkg/", "var/log/", "var/cache/debconf/", "var/cache/man/", "var/cache/ldconfig/")


def snapshot(root):
    """Every path below ROOT with its kind, mode, owner and link target."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            full = os.path.join(folder, name)
            rel = os.path.relpath(full, root)
            if (rel + "/").startswith(RECORDS):
                continue
            st = os.lstat(full)
            out[rel] = (stat.S_IFMT(st.st_mode), stat.S_IMODE(st.st_mode), st.st_uid, st.st_gid,
                        os.readlink(full) if stat.S_ISLNK(st.st_mode) else None)
    return out


class InstallRemovePurge(unittest.TestCase):
    def test_nothing_left_behind(self):
        debs = glob.glob(os.path.join(ROOT, "build", "deb", "disksmart-report_*_all.deb"))
        self.assertEqual(len(debs), 1, "make deb first")
        with tempfile.TemporaryDirectory(dir=os.path.join(ROOT, "build", "debian")) as tmp:
            root = os.path.join(tmp, "root")
            subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "debian-image.py"), "root", root],
                           check=True)
            env = dict(os.environ, DEBIAN_FRONTEND="noninteractive", PATH="/usr/sbin:/usr/bin:/sbin:/bin")

            def chroot(*cmd, check=True):
                return subprocess.run(["chroot", root] + list(cmd), env=env, check=check, stdout=subprocess.PIPE,
                                      stderr=subprocess.STDOUT, text=True)

            before = snapshot(root)
            with open(debs[0], "rb") as src, open(os.path.join(root, "tmp", "package.deb"), "wb") as dst:
                dst.write(src.read())
            chroot("dpkg", "-i", "/tmp/package.deb")
            os.unlink(os.path.join(root, "tmp", "package.deb"))
            self.assertTrue(os.path.islink(os.path.join(root, WANTS)), "the service is not enabled")
            # The textfile's folder is the package's too (the program does not make it).
            owners = chroot("dpkg-query", "-S", "/" + os.path.dirname(TEXTFILE)).stdout
            self.assertIn("disksmart-report", owners.split(":")[0].split(", "))

            # The service's command, in a root without efivarfs: no report (exit 2, which the unit counts as
            # success), and node_exporter's file says so.
            run = chroot("/usr/sbin/disksmart-report", "--textfile", "/" + TEXTFILE, "--journal", check=False)
            self.assertEqual(run.returncode, 2, run.stdout)
            with open(os.path.join(root, TEXTFILE)) as f:
                self.assertIn("disksmart_boot_report_present 0\n", f.read())

            chroot("dpkg", "-r", "disksmart-report")
            for gone in (TEXTFILE, "usr/sbin/disksmart-report", "lib/systemd/system/disksmart-report.service"):
                self.assertFalse(os.path.lexists(os.path.join(root, gone)), gone + " is left after dpkg -r")
            # node_exporter's own folder stays: it is prometheus-node-exporter's.
            self.assertTrue(os.path.isdir(os.path.join(root, os.path.dirname(TEXTFILE))))

            chroot("dpkg", "-P", "disksmart-report")
            after = snapshot(root)
            self.assertEqual(sorted(set(after) - set(before)), [], "left after dpkg -P")
            self.assertEqual(sorted(set(before) - set(after)), [], "taken away by dpkg -P")
            self.assertEqual({p for p in before if before[p] != after[p]}, set(), "changed by the package")
            status = chroot("dpkg-query", "-W", "-f", "${Status}", "disksmart-report", check=False)
            self.assertNotIn("installed", status.stdout.replace("not-installed", ""))


if __name__ == "__main__":
    unittest.main(verbosity=1)

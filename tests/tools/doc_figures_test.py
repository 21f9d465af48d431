#!/usr/bin/env python3
"""scripts/doc-figures.py on documents of its own with sources of its own: a
figure that differs fails naming its file and line, one that holds (rounded
to its digits, within a tolerance, scaled) passes, --update writes the value
in the figure's style, and a table of cases is held to the tests' names."""
import contextlib
import importlib.util
import io
import os
import sys
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
where = importlib.util.spec_from_file_location("doc_figures", os.path.join(ROOT, "scripts", "doc-figures.py"))
figures = importlib.util.module_from_spec(where)
where.loader.exec_module(figures)

VALUES = {"size.x64.DiskSmartDxe.bytes": 12258, "bench.SATA check, healthy": 4771.35,
          "bench.x.SATA check, healthy": 3.4012, "firmware.x64.outer.free": 1919616,
          "firmware.x64.lzma.growth": 9463, "cost.calls.per controller": 18, "bench.slope.controller.fixed": -965.4}
CASES = ["qemu_aa64_startup", "qemu_aa64_nvme_warning", "qemu_aa64_firmware_driver_health_aa64"]


class Checker(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.addCleanup(self.tmp.cleanup)
        self.saved = dict(figures.SOURCES), figures.ctest_names
        for name in figures.SOURCES:
            figures.SOURCES[name] = lambda name=name: {k: v for k, v in VALUES.items() if k.startswith(name + ".")}
        figures.ctest_names = lambda tree, label: CASES

    def tearDown(self):
        figures.SOURCES.clear()
        figures.SOURCES.update(self.saved[0])
        figures.ctest_names = self.saved[1]

    def run_checker(self, text, *options):
        path = os.path.join(self.tmp.name, "doc.md")
        with open(path, "w") as f:
            f.write(text)
        out = io.StringIO()
        saved = sys.argv
        sys.argv = ["doc-figures.py", path, *options, "--source", "size", "bench", "firmware", "cost", "ctest"]
        try:
            with contextlib.redirect_stdout(out):
                status = figures.main()
        finally:
            sys.argv = saved
        with open(path) as f:
            return status, out.getvalue(), f.read()

    def test_figures_that_hold(self):
        for text in ["12,258<!-- fig size.x64.DiskSmartDxe.bytes -->",
                     "4,771<!-- fig bench.SATA check, healthy -->",          # rounded to its digits
                     "4,800<!-- fig bench.SATA check, healthy -->",          # bench: within 2 %
                     "3.4<!-- fig bench.x.SATA check, healthy -->",
                     "1.92<!-- fig firmware.x64.outer.free /1e6 --> MB",
                     "+9,463<!-- fig firmware.x64.lzma.growth -->",
                     "-900<!-- fig bench.slope.controller.fixed ~10% -->",
                     "18<!-- fig cost.calls.per controller -->"]:
            with self.subTest(text=text):
                status, out, _ = self.run_checker("a line\n" + text + "\n")
                self.assertEqual(status, 0, out)

    def test_a_figure_that_differs_names_its_line(self):
        doc = "one\ntwo: 12,514<!-- fig size.x64.DiskSmartDxe.bytes --> bytes\n"
        status, out, _ = self.run_checker(doc)
        self.assertEqual(status, 1)
        self.assertIn("doc.md:2: size.x64.DiskSmartDxe.bytes: the document says 12,514, make size gives 12,258", out)
        for text in ["4,900<!-- fig bench.SATA check, healthy -->",  # beyond 2 %
                     "1.93<!-- fig firmware.x64.outer.free /1e6 -->",
                     "19<!-- fig cost.calls.per controller -->",
                     "1<!-- fig size.x64.NoSuchImage.bytes -->",       # no such figure
                     "1<!-- fig nosource.thing -->",
                     "about <!-- fig cost.calls.per controller -->"]:    # no figure before the marker
            with self.subTest(text=text):
                status, out, _ = self.run_checker(text + "\n")
                self.assertEqual(status, 1, out)
                self.assertIn("doc.md:1:", out)

    def test_update_writes_each_figure_in_its_style(self):
        doc = ("| 12,514<!-- fig size.x64.DiskSmartDxe.bytes --> | 12514<!-- fig size.x64.DiskSmartDxe.bytes --> |\n"
               "3.0<!-- fig bench.x.SATA check, healthy --> and +8,000<!-- fig firmware.x64.lzma.growth -->, "
               "2.50<!-- fig firmware.x64.outer.free /1e6 --> MB, 7<!-- fig cost.calls.per controller -->\n")
        status, _, text = self.run_checker(doc, "--update")
        self.assertEqual(status, 0)
        self.assertEqual(text, "| 12,258<!-- fig size.x64.DiskSmartDxe.bytes --> | 12258<!-- fig size.x64.DiskSmartDxe.bytes --> |\n"
                               "3.4<!-- fig bench.x.SATA check, healthy --> and +9,463<!-- fig firmware.x64.lzma.growth -->, "
                               "1.92<!-- fig firmware.x64.outer.free /1e6 --> MB, 18<!-- fig cost.calls.per controller -->\n")
        self.assertEqual(self.run_checker(text)[0], 0)

    def test_a_table_of_cases(self):
        good = ("| machine | cases |\n|---|---|\n"
                "| both (2) | `nvme_warning`, `startup` (boots `firmware_x`) |\n"
                "| AArch64 only (1) | `firmware_driver_health_aa64` |\n"
                "| x86-64 only (1) | `secure_boot` |\n"
                "<!-- fig-cases efi-aa64 qemu -->\n")
        self.assertEqual(self.run_checker(good)[0], 0)
        for bad, says in [(good.replace("`startup` ", ""), "`startup` (ctest --test-dir build/efi-aa64"),
                          (good.replace("both (2)", "both (3)"), "the row says (3) cases and lists 2"),
                          (good.replace("`startup`", "`startup`, `gone`").replace("(2)", "(3)"),
                           "`gone` is in the table but not a test")]:
            with self.subTest(says=says):
                status, out, _ = self.run_checker(bad)
                self.assertEqual(status, 1, out)
                self.assertIn(says, out)


if __name__ == "__main__":
    unittest.main()

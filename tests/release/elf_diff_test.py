#!/usr/bin/python3
"""scripts/elf-diff, which names what differs between two builds that should be identical, on
copies of a small executable of this machine with bytes changed where builds differ."""
import importlib.machinery
import importlib.util
import io
import os
import re
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
loader = importlib.machinery.SourceFileLoader("elfdiff", os.path.join(ROOT, "scripts", "elf-diff"))
spec = importlib.util.spec_from_loader("elfdiff", loader)
elfdiff = importlib.util.module_from_spec(spec)
loader.exec_module(elfdiff)

FIXTURE = "/bin/true"


def sections(path):
    out = subprocess.run(["readelf", "-SW", path], capture_output=True, text=True, check=True, timeout=30).stdout
    return {m.group(1): (int(m.group(2), 16), int(m.group(3), 16))
            for m in re.finditer(r"\]\s+(\.\S+)\s+\w+\s+[0-9a-f]+\s+([0-9a-f]+)\s+([0-9a-f]+)", out)}


class ElfDiff(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.a = os.path.join(self.tmp.name, "a")
        self.b = os.path.join(self.tmp.name, "b")
        shutil.copyfile(FIXTURE, self.a)
        self.sections = sections(self.a)

    def tearDown(self):
        self.tmp.cleanup()

    def changed(self, *where):
        data = bytearray(open(self.a, "rb").read())
        for section, at in where:
            data[self.sections[section][0] + at] ^= 0xFF
        with open(self.b, "wb") as f:
            f.write(data)

    def test_names_the_first_differing_section_and_lists_all(self):
        cases = [
            ("identical", [], 0, None, []),
            ("one byte of .rodata", [(".rodata", 5)], 1, ".rodata", [".rodata"]),
            # A build ID follows from everything else: it comes first in the file, and the
            # other differing section must be listed too.
            ("build ID and .rodata", [(".rodata", 5), (".note.gnu.build-id", 20)], 1, ".note.gnu.build-id",
             [".note.gnu.build-id", ".rodata"]),
        ]
        for name, where, status, first, listed in cases:
            with self.subTest(name):
                self.changed(*where)
                out = io.StringIO()
                self.assertEqual(elfdiff.compare(self.a, self.b, out), status)
                text = out.getvalue()
                if first is None:
                    self.assertEqual(text, "")
                    continue
                self.assertIn(f"first in {first}, at byte", text)
                self.assertRegex(text, r"parts that differ: " + re.escape(", ".join(listed)) + "\n")

    def test_not_elf(self):
        with open(self.b, "w") as f:
            f.write("{}\n")
        r = subprocess.run([os.path.join(ROOT, "scripts", "elf-diff"), self.b, self.a], capture_output=True,
                           text=True, timeout=30)
        self.assertEqual(r.returncode, 2)
        self.assertIn("is no 64-bit little-endian ELF file", r.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The release signature (scripts/sign) as an operator checks it: with the README's command,
against an allowed_signers file. Every key is made here and thrown away."""
import os
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SIGN = os.path.join(ROOT, "scripts", "sign")
IDENTITY = "releases@korvane.example"
SUMS = "0f343b0931126a20f133d67c2b018a3b6e4c5b2c1d8f0f5e0a1e1d2c3b4a5968  kdr-install-0.12.0-linux-amd64\n"


def run(args, stdin=None, cwd=None):
    with open(stdin, "rb") if stdin else open(os.devnull, "rb") as f:
        return subprocess.run(args, stdin=f, cwd=cwd, capture_output=True, text=True, timeout=60)


class Sign(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.key = self.keypair("release")
        self.foreign = self.keypair("foreign")
        self.allowed = os.path.join(self.dir, "allowed_signers")
        with open(self.key + ".pub") as f:
            kind, blob = f.read().split()[:2]
        with open(self.allowed, "w") as f:
            f.write(f'# the test\'s own\n{IDENTITY} namespaces="file" {kind} {blob}\n')
        self.dist = os.path.join(self.dir, "dist")
        os.mkdir(self.dist)
        self.sums = os.path.join(self.dist, "SHA256SUMS")
        self.sig = self.sums + ".sig"
        with open(self.sums, "w") as f:
            f.write(SUMS)

    def tearDown(self):
        self.tmp.cleanup()

    def keypair(self, name):
        path = os.path.join(self.dir, name)
        r = run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", name, "-f", path])
        self.assertEqual(r.returncode, 0, r.stderr)
        return path

    def verify(self):
        """The README's command, run where the operator downloaded the files."""
        return run(["ssh-keygen", "-Y", "verify", "-f", self.allowed, "-I", IDENTITY, "-n", "file",
                    "-s", "SHA256SUMS.sig"], stdin=self.sums, cwd=self.dist)

    def test_signature_verifies_only_for_the_signed_sums_and_the_trusted_key(self):
        def changed_sums():
            with open(self.sums, "a") as f:
                f.write(SUMS.replace("amd64", "arm64"))

        def foreign_key():  # as someone else would sign a file of their own
            os.remove(self.sig)
            r = run(["ssh-keygen", "-q", "-Y", "sign", "-f", self.foreign, "-n", "file", self.sums])
            self.assertEqual(r.returncode, 0, r.stderr)

        def other_namespace():  # the trusted key, but a signature made for another purpose
            os.remove(self.sig)
            r = run(["ssh-keygen", "-q", "-Y", "sign", "-f", self.key, "-n", "git", self.sums])
            self.assertEqual(r.returncode, 0, r.stderr)

        cases = [
            ("as signed", lambda: None, True),
            ("a changed SHA256SUMS", changed_sums, False),
            ("a foreign key", foreign_key, False),
            ("another namespace", other_namespace, False),
        ]
        for name, change, good in cases:
            with self.subTest(name):
                with open(self.sums, "w") as f:
                    f.write(SUMS)
                r = run([SIGN, self.key, self.dist, self.allowed])
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn(f'signed by "{IDENTITY}"', r.stdout)
                change()
                v = self.verify()
                if good:
                    self.assertEqual(v.returncode, 0, v.stderr)
                    self.assertIn(f'Good "file" signature for {IDENTITY}', v.stdout + v.stderr)
                else:
                    self.assertNotEqual(v.returncode, 0, v.stdout + v.stderr)

    def test_a_key_the_signers_file_does_not_hold_signs_nothing(self):
        cases = [
            ("a foreign key", self.foreign, self.allowed),
            ("the repository's placeholder", self.key, os.path.join(ROOT, "allowed_signers")),
        ]
        for name, key, allowed in cases:
            with self.subTest(name):
                r = run([SIGN, key, self.dist, allowed])
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("does not hold the key", r.stderr)
                self.assertFalse(os.path.exists(self.sig))

    def test_missing_sums(self):
        os.remove(self.sums)
        r = run([SIGN, self.key, self.dist, self.allowed])
        self.assertEqual(r.returncode, 1)
        self.assertIn("SHA256SUMS not found", r.stderr)


if __name__ == "__main__":
    unittest.main()

#!/usr/bin/python3
"""The list of components (scripts/sbom) of this build tree's executable, read back: it names
the Debian packages compiled and linked in, of the executable's architecture, with the OpenSSL
version the headers of the build say and the executable itself reports."""
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SBOM = os.path.join(ROOT, "scripts", "sbom")
BUILD = os.environ["KDR_BUILD_DIR"]
EXE = os.path.join(BUILD, "kdr-install")


def run(args, **kw):
    return subprocess.run(args, capture_output=True, text=True, timeout=240, **kw)


def upstream(version):
    """The upstream part of a Debian version: no epoch, no Debian revision."""
    version = version.split(":", 1)[-1]
    return version.rsplit("-", 1)[0] if "-" in version else version


def qualifiers(purl):
    return dict(urllib.parse.parse_qsl(purl.partition("?")[2]))


class Sbom(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        out = os.path.join(cls.tmp.name, "sbom.json")
        r = run([SBOM, BUILD, EXE, out])
        if r.returncode != 0:
            raise AssertionError(f"sbom failed: {r.stderr}")
        with open(out, encoding="utf-8") as f:
            cls.doc = json.load(f)
        cls.packages = {p["SPDXID"]: p for p in cls.doc["packages"]}
        cls.product = next(r["relatedSpdxElement"] for r in cls.doc["relationships"]
                           if r["relationshipType"] == "DESCRIBES")
        # SPDX ID -> how the product relates to it
        cls.how = {}
        for r in cls.doc["relationships"]:
            if r["spdxElementId"] == cls.product:
                cls.how[r["relatedSpdxElement"]] = r["relationshipType"]
            elif r["relatedSpdxElement"] == cls.product:
                cls.how[r["spdxElementId"]] = r["relationshipType"]
        cls.arch = "arm64" if "arm64" in run([os.environ["KDR_INSTALL_RUN"], "--version"]).stdout else "amd64"

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def component(self, source):
        """The packages built from the Debian source package matching `source`."""
        found = []
        for p in self.packages.values():
            if p["SPDXID"] == self.product:
                continue
            purl = p["externalRefs"][0]["referenceLocator"]
            if re.fullmatch(source, qualifiers(purl)["upstream"].split("@")[0]):
                found.append(p)
        return found

    def test_describes_the_executable(self):
        self.assertEqual(self.doc["spdxVersion"], "SPDX-2.3")
        product = self.packages[self.product]
        self.assertEqual(product["name"], "kdr-install")
        with open(EXE, "rb") as f:
            digest = hashlib.sha256(f.read()).hexdigest()
        self.assertEqual(product["checksums"], [{"algorithm": "SHA256", "checksumValue": digest}])
        self.assertIn(digest, self.doc["documentNamespace"])

    def test_names_the_components_built_in(self):
        # source package, how it is in the executable, the upstream version it must have, and
        # whether its package must be of the executable's architecture (the cross compiler's
        # runtime and the header-only libraries that are arch-independent need not).
        cases = [
            (r"openssl", "STATIC_LINK", os.environ.get("KDR_OPENSSL_VERSION"), True),
            (r"boost1\.\d+", "GENERATED_FROM", os.environ.get("KDR_BOOST_VERSION"), True),
            (r"fmtlib", "GENERATED_FROM", None, False),
            (r"nlohmann-json3", "GENERATED_FROM", os.environ.get("KDR_JSON_VERSION"), False),
            (r"gcc-\d+(-cross)?", "STATIC_LINK", None, False),  # libstdc++ and libgcc
            (r"glibc|cross-toolchain-base", "DYNAMIC_LINK", None, False),
        ]
        for source, how, version, of_arch in cases:
            with self.subTest(source):
                found = [p for p in self.component(source) if self.how.get(p["SPDXID"]) == how]
                self.assertTrue(found, f"no package from {source} is {how}")
                p = found[0]
                purl = p["externalRefs"][0]["referenceLocator"]
                self.assertTrue(purl.startswith(f"pkg:deb/"), purl)
                if version:
                    self.assertTrue(upstream(p["versionInfo"]).startswith(version), p["versionInfo"])
                if of_arch:
                    self.assertEqual(qualifiers(purl)["arch"], self.arch, purl)

        runtime = {p["name"] for p in self.component(r"gcc-\d+(-cross)?")
                   if self.how.get(p["SPDXID"]) == "STATIC_LINK"}
        self.assertTrue(any(re.match(r"libstdc\+\+-\d+-dev", n) for n in runtime), runtime)
        self.assertTrue(any(re.match(r"libgcc-\d+-dev", n) for n in runtime), runtime)
        tools = [p for p in self.packages.values() if self.how.get(p["SPDXID"]) == "BUILD_TOOL_OF"]
        self.assertTrue(any(re.match(r"g\+\+-\d+", p["name"]) for p in tools), [p["name"] for p in tools])

    def test_the_openssl_is_the_one_the_executable_reports(self):
        verbose = run([os.environ["KDR_INSTALL_RUN"], "--version", "--verbose"]).stdout.splitlines()
        m = re.match(r"OpenSSL (\S+) .*\(Debian (\S+) (\S+)\)$", verbose[1])
        self.assertIsNotNone(m, verbose)
        linked = [p for p in self.component("openssl") if self.how.get(p["SPDXID"]) == "STATIC_LINK"]
        self.assertEqual([(p["name"], p["versionInfo"]) for p in linked], [(m.group(2), m.group(3))])
        self.assertEqual(upstream(linked[0]["versionInfo"]), m.group(1))

    def test_a_build_it_cannot_account_for_is_refused(self):
        cases = [
            ("a file no package holds",
             "Archive member included to satisfy reference by file (symbol)\n\n"
             "/opt/kdr-unpackaged/libextra.a(extra.o)\n                              main.o (extra)\n\n"
             "LOAD /opt/kdr-unpackaged/libextra.a\n",
             "no Debian package holds these files the build used:\n  /opt/kdr-unpackaged/libextra.a"),
            ("no linker map", None, "the linker's map"),
        ]
        for name, text, want in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as build:
                target = os.path.join(build, "CMakeFiles", "kdr-install.dir")
                os.makedirs(target)
                with open(os.path.join(target, "link.txt"), "w") as f:
                    f.write("/usr/bin/c++ -O3 main.o -o kdr-install\n")
                with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
                    f.write(f"CMAKE_HOME_DIRECTORY:INTERNAL={ROOT}\n")
                if text is not None:
                    with open(os.path.join(build, "kdr-install.map"), "w") as f:
                        f.write(text)
                exe = os.path.join(build, "kdr-install")
                shutil.copyfile(EXE, exe)
                out = os.path.join(build, "sbom.json")
                r = run([SBOM, build, exe, out])
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn(want, r.stderr)
                self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

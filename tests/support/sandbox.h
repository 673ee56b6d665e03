// Helpers for the tests that run inside scripts/sandbox (header only): the check that they
// do, shell commands for preparing the simulated machine, file status, and the sandbox stubs'
// state and call log.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "common/system/exec.h"
#include "tests/support/fake_tools.h"

namespace kdr::sys::testing {

// Ends the test program unless scripts/sandbox started it. Sandbox tests create accounts and
// write below /etc, so each test program calls this while it initialises, before any test runs.
inline bool requireSandbox() {
  const char* flag = std::getenv("KDR_SANDBOX");
  struct stat st {};
  if (!flag || std::strcmp(flag, "1") != 0 || ::stat("/run/kdr-sandbox/inside", &st) != 0) {
    std::fputs("refusing to run: these tests change accounts and system files; "
               "start them through scripts/sandbox\n",
               stderr);
    std::_Exit(2);
  }
  return true;
}

// Runs a shell command, failing the test when it fails.
inline std::string sh(const std::string& command) {
  ProcessResult r = runProcess("/bin/sh", {"-c", command});
  EXPECT_FALSE(r.err) << command << ": " << r.err.message() << ": " << r.output;
  return r.output;
}

struct FileStatus {
  bool exists = false;
  bool link = false;
  bool dir = false;
  unsigned mode = 0;  // permission bits
  uid_t uid = 0;
  gid_t gid = 0;
};

inline FileStatus statOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, S_ISLNK(st.st_mode), S_ISDIR(st.st_mode), st.st_mode & 07777u, st.st_uid, st.st_gid};
}

inline std::string stubState(const std::string& name) {
  const char* dir = std::getenv("KDR_SANDBOX_STATE");
  return std::string(dir ? dir : "/var/lib/kdr-sandbox") + "/" + name;
}

inline std::string stubLog() {
  const char* log = std::getenv("KDR_SANDBOX_LOG");
  return readText(log ? log : "/var/log/kdr-sandbox/calls.log");
}

// Where the package left by interruptDpkg records its configuration, and the file that makes
// its configuration fail while it exists.
inline constexpr const char* interruptedConfigured = "/var/lib/kdr-interrupted/configured";
inline constexpr const char* interruptedFails = "/var/lib/kdr-interrupted/fail";

// Leaves the sandbox's real dpkg interrupted the way a power cut during an installation does:
// the package kdr-interrupted is unpacked and dpkg is killed while it configures it, so the
// package stays half-configured and dpkg's journal holds entries. `dpkg --configure -a`
// completes it and writes interruptedConfigured.
inline void interruptDpkg() {
  sh(R"(set -e
d=/srv/kdr-interrupted
mkdir -p $d/DEBIAN
printf 'Package: kdr-interrupted\nVersion: 1.0\nArchitecture: all\nMaintainer: Test <test@example.invalid>\nDescription: a package whose configuration was cut short\n' >$d/DEBIAN/control
cat >$d/DEBIAN/postinst <<'POSTINST'
#!/bin/sh
set -e
if [ -e /run/kdr-cut-dpkg ]; then
  rm -f /run/kdr-cut-dpkg
  kill -KILL "$PPID"
  exit 0
fi
if [ -e /var/lib/kdr-interrupted/fail ]; then
  echo "kdr-interrupted: configuration failed as told" >&2
  exit 1
fi
mkdir -p /var/lib/kdr-interrupted
echo configured >/var/lib/kdr-interrupted/configured
POSTINST
chmod 0755 $d/DEBIAN/postinst
dpkg-deb --build $d /srv/kdr-interrupted.deb >/dev/null
touch /run/kdr-cut-dpkg
dpkg -i /srv/kdr-interrupted.deb >/dev/null 2>&1 && { echo "dpkg was not interrupted" >&2; exit 1; }
ls /var/lib/dpkg/updates | grep -qx '[0-9][0-9]*' || { echo "dpkg's journal is empty" >&2; exit 1; }
)");
}

// A repository as apt fetched it into /var/lib/apt/lists, and no other: its InRelease and one
// Packages list naming `packages`, padded so that a list cut part-way is still long. The same
// files form the apt-get stand-in's mirror, from which its update fetches a list the machine
// lacks, and whose absence makes its install find no package (see scripts/sandbox-stubs/lib.sh).
// Returns the list's path.
inline std::string publishAptLists(const std::vector<std::string>& packages) {
  std::string list;
  for (const auto& p : packages) {
    list += "Package: " + p + "\nVersion: 1.0\nArchitecture: amd64\nDescription: " + p + "\n";
    for (int i = 0; i < 64; ++i) list += " padding line " + std::to_string(i) + " of the description\n";
    list += "\n";
  }
  const std::string prefix = "kdr-test.example_debian_dists_stable_";
  const std::string mirror = stubState("apt-mirror");
  // The machine's lists are these alone: the host's that the sandbox shows are not its own.
  sh("mkdir -p " + mirror + " /var/lib/apt/lists && find /var/lib/apt/lists -maxdepth 1 -type f -name '*_*' -delete");
  writeText(mirror + "/" + prefix + "main_binary-amd64_Packages", list);
  std::string digest = sh("sha256sum " + mirror + "/" + prefix + "main_binary-amd64_Packages | cut -d' ' -f1");
  digest.pop_back();
  writeText(mirror + "/" + prefix + "InRelease",
            "-----BEGIN PGP SIGNED MESSAGE-----\nHash: SHA512\n\nOrigin: kdr-test\nSuite: stable\nSHA256:\n " +
                digest + " " + std::to_string(list.size()) +
                " main/binary-amd64/Packages\n-----BEGIN PGP SIGNATURE-----\n\niQIz\n=AbCd\n"
                "-----END PGP SIGNATURE-----\n");
  sh("cp " + mirror + "/" + prefix + "* /var/lib/apt/lists/");
  return "/var/lib/apt/lists/" + prefix + "main_binary-amd64_Packages";
}

// Takes the repository of publishAptLists away again.
inline void withdrawAptLists() {
  sh("rm -rf " + stubState("apt-mirror") + " /var/lib/apt/lists/kdr-test.example_*");
}

}  // namespace kdr::sys::testing

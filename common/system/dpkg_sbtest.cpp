// Packages, services and the host name through the sandbox's stand-ins; package files go to the
// real dpkg.
#include "common/system/dpkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/system/hostname.h"
#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::readText;
using testing::sh;
using testing::stubLog;
using testing::stubState;
using testing::writeText;
using ::testing::HasSubstr;

// A package file without dependencies or scripts, built with dpkg-deb.
std::string buildDeb(const std::string& name) {
  // Tree and package lie side by side: "kdr-sbtest" gives the tree /srv/debs/kdr-sbtest and the
  // file /srv/debs/kdr-sbtest.deb.
  std::string root = "/srv/debs/" + name;
  std::filesystem::create_directories(root + "/DEBIAN");
  std::filesystem::create_directories(root + "/usr/share/" + name);
  // Architecture "all" lets the package install whatever the machine's architecture is.
  writeText(root + "/DEBIAN/control", "Package: " + name +
                                          "\nVersion: 1.0\nArchitecture: all\n"
                                          "Maintainer: Test <test@example.invalid>\n"
                                          "Description: test package\n");
  writeText(root + "/usr/share/" + name + "/README", "test\n");
  sh("dpkg-deb --build " + root + " /srv/debs/" + name + ".deb >/dev/null");
  return "/srv/debs/" + name + ".deb";
}

TEST(SandboxPackages, InstallLocalPackageInstallsTheFileAndChecksTheService) {
  ExecSystem sys;
  std::string deb = buildDeb("kdr-sbtest");
  // Asked before the install too, so that the true below can only come from it.
  EXPECT_EQ(sys.PackageInstalled("kdr-sbtest"), false);
  ASSERT_FALSE(InstallLocalPackage(sys, deb, "kdr-sbtest"));
  EXPECT_EQ(sys.PackageInstalled("kdr-sbtest"), true);
  // One string over four lines pins the order and also that nothing else is logged between the
  // steps.
  EXPECT_THAT(stubLog(), HasSubstr("apt-get -o DPkg::Lock::Timeout=60 install -y " + deb + "\n"
                                   "systemctl enable kdr-sbtest\n"
                                   "systemctl start kdr-sbtest\n"
                                   "systemctl is-active --quiet kdr-sbtest\n"));

  std::string slow = buildDeb("kdr-sbslow");
  // Starting this service still succeeds, but it then reads as inactive: the failure comes from
  // InstallLocalPackage's own last check, not from a failed command.
  writeText(stubState("stays-inactive"), "kdr-sbslow\n");
  EXPECT_EQ(InstallLocalPackage(sys, slow, "kdr-sbslow").message(),
            "service kdr-sbslow did not become active after installing " + slow);
  // Nothing is rolled back when that check fails: the package stays installed and the service
  // enabled.
  EXPECT_EQ(sys.PackageInstalled("kdr-sbslow"), true);
  EXPECT_TRUE(std::filesystem::exists(stubState("units/kdr-sbslow.enabled")));
}

TEST(SandboxPackages, AptAndDpkgQueryAgree) {
  ExecSystem sys;
  EXPECT_EQ(sys.PackageInstalled("dpkg"), true);  // the machine's own package database
  EXPECT_EQ(sys.PackageInstalled("no-such-package-kdr"), false);
  ASSERT_FALSE(sys.AptUpdate());
  // The steps build on each other: nvme-cli has to be installed here for the removal below to
  // prove anything.
  ASSERT_FALSE(sys.AptInstall({"smartmontools", "nvme-cli"}));
  EXPECT_EQ(sys.PackageInstalled("nvme-cli"), true);
  ASSERT_FALSE(sys.AptRemove({"nvme-cli"}));
  EXPECT_EQ(sys.PackageInstalled("nvme-cli"), false);  // removed, configuration files left

  // The line gives the command without its options, though the call carries the lock timeout and
  // "-y"; the expected message shows both forms.
  writeText(stubState("fail"), "apt-get install telegraf\n");
  Error err = sys.AptInstall({"telegraf"});
  EXPECT_EQ(err.message(),
            "apt-get -o DPkg::Lock::Timeout=60 install -y telegraf: exit status 1: "
            "apt-get: failed in the sandbox as told (apt-get install telegraf)");
  // Left in place, the file would go on telling the sandbox to fail this command.
  std::filesystem::remove(stubState("fail"));
}

TEST(SandboxPackages, HostnameAndCapabilities) {
  ExecSystem sys;
  ASSERT_FALSE(sys.SetHostname("kdr-ws-0042"));
  // The name has to change in two places: the file that keeps it and the running system, which the
  // next line asks.
  EXPECT_EQ(readText("/etc/hostname"), "kdr-ws-0042\n");
  EXPECT_EQ(sh("hostname"), "kdr-ws-0042\n");

  ASSERT_FALSE(sys.SetCapabilities("/usr/bin/dpkg", "cap_sys_rawio+ep"));
  // The record puts the path first, while the command itself takes the capabilities first, as the
  // message below shows.
  EXPECT_EQ(readText(stubState("setcap")), "/usr/bin/dpkg cap_sys_rawio+ep\n");
  EXPECT_THAT(sys.SetCapabilities("/usr/sbin/no-such-tool", "cap_sys_rawio+ep").message(),
              ::testing::StartsWith("setcap cap_sys_rawio+ep /usr/sbin/no-such-tool: exit status 1: "));
}

}  // namespace
}  // namespace kdr::sys

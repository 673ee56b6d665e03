// Package lists a power cut left broken, met by the machine's apt-get operations: the sandbox's
// apt-get stand-in keeps a list it has and finds no package in a broken one, as apt does beside
// an unchanged InRelease.
#include "common/system/aptlists.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "common/system/system.h"
#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::sh;
using testing::stubLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const bool insideSandbox = testing::requireSandbox();

struct Repairing {
  std::vector<std::string> told;
  PackageListRepair repair{.report = [this](const std::string& line) { told.push_back(line); }};
  ExecSystem sys;
  Repairing() { sys.repairPackageLists(&repair); }
};

struct Cut {
  const char* name;
  std::string command;  // what the cut left of the list
  std::string reason;
};

// The run's first package operation finds the list empty or cut part-way, removes it and
// refreshes before it installs; a second operation looks no more.
TEST(SandboxPackageLists, BrokenListsAreFetchedAgainBeforeTheFirstInstallation) {
  for (const Cut& c : {Cut{"empty", "truncate -s 0", "empty, where its InRelease says"},
                       Cut{"part-way", "truncate -s 2048", "cut short: 2048 of the"}}) {
    SCOPED_TRACE(c.name);
    const std::string list = testing::publishAptLists({"smartmontools", "nvme-cli"});
    const std::string whole = testing::readText(list);
    sh(c.command + " " + list);
    {
      ExecSystem plain;  // what a run did before: apt-get on the lists as they are
      EXPECT_THAT(plain.AptInstall({"nvme-cli"}).message(),
                  HasSubstr("E: Package 'nvme-cli' has no installation candidate"));
      EXPECT_FALSE(plain.AptUpdate());              // keeps the list it has
      EXPECT_TRUE(plain.AptInstall({"nvme-cli"}));  // and fails again, run after run
      EXPECT_NE(testing::readText(list), whole);
    }
    Repairing r;
    std::size_t before = stubLog().size();
    ASSERT_FALSE(r.sys.AptInstall({"nvme-cli"}));
    EXPECT_EQ(stubLog().substr(before),
              "apt-get -o DPkg::Lock::Timeout=60 update\n"
              "apt-get -o DPkg::Lock::Timeout=60 install -y nvme-cli\n");
    EXPECT_EQ(testing::readText(list), whole);
    ASSERT_EQ(r.told.size(), 1u);
    EXPECT_THAT(r.told[0], ::testing::StartsWith("Package list " + list + " was broken (" + c.reason));
    EXPECT_THAT(r.told[0], ::testing::EndsWith("); removed it, so that apt fetches it again."));

    sh(c.command + " " + list);  // broken again later in the run: looked at once only
    before = stubLog().size();
    EXPECT_FALSE(r.sys.AptUpdate());
    EXPECT_EQ(stubLog().substr(before), "apt-get -o DPkg::Lock::Timeout=60 update\n");
    testing::withdrawAptLists();
  }
}

// Where the first operation is the refresh, it fetches the removed lists itself.
TEST(SandboxPackageLists, ARefreshFirstNeedsNoSecondOne) {
  const std::string list = testing::publishAptLists({"telegraf"});
  sh("truncate -s 0 " + list);
  Repairing r;
  std::size_t before = stubLog().size();
  ASSERT_FALSE(r.sys.AptUpdate());
  EXPECT_EQ(stubLog().substr(before), "apt-get -o DPkg::Lock::Timeout=60 update\n");
  EXPECT_EQ(r.told.size(), 1u);
  EXPECT_FALSE(r.sys.AptInstall({"telegraf"}));
  testing::withdrawAptLists();
}

// A list its release file gives nothing to check against (it names the compressed forms only)
// is left alone until apt finds no package: then it goes, the lists are refreshed and the
// installation is tried once more. Where nothing is to blame, the failure stands.
TEST(SandboxPackageLists, AnInstallationThatFindsNoPackageRefreshesWhatCannotBeChecked) {
  const std::string list = testing::publishAptLists({"smartmontools"});
  const std::string inRelease = list.substr(0, list.size() - std::string("main_binary-amd64_Packages").size()) + "InRelease";
  const std::string mirror = testing::stubState("apt-mirror/");
  // The release file names the list as the server has it, compressed.
  sh("sed -i 's#main/binary-amd64/Packages$#main/binary-amd64/Packages.xz#' " + inRelease + " " + mirror + "*InRelease");
  sh("truncate -s 0 " + list);
  Repairing r;
  std::size_t before = stubLog().size();
  ASSERT_FALSE(r.sys.AptInstall({"smartmontools"}));
  EXPECT_EQ(stubLog().substr(before),
            "apt-get -o DPkg::Lock::Timeout=60 install -y smartmontools\n"
            "apt-get -o DPkg::Lock::Timeout=60 update\n"
            "apt-get -o DPkg::Lock::Timeout=60 install -y smartmontools\n");
  ASSERT_EQ(r.told.size(), 1u);
  EXPECT_EQ(r.told[0], "Package list " + list +
                           " could not be checked (its InRelease says nothing to check it against); removed it, so "
                           "that apt fetches it again.");

  // Lists that check out: the failure is apt's own.
  testing::withdrawAptLists();
  testing::publishAptLists({"smartmontools"});
  before = stubLog().size();
  EXPECT_THAT(r.sys.AptInstall({"no-such-package"}).message(),
              HasSubstr("E: Package 'no-such-package' has no installation candidate"));
  EXPECT_EQ(stubLog().substr(before), "apt-get -o DPkg::Lock::Timeout=60 install -y no-such-package\n");
  testing::withdrawAptLists();
}

}  // namespace
}  // namespace kdr::sys

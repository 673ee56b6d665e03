// Root's own files in root's directories, as an administrator may have left them: /etc/hosts
// and the release-upgrade file as links or larger than the careful reader's bound. Nobody else
// can have put them there: they are read as they are and replaced by the installer's file, as
// a plain write replaces them. These tests write below /etc: they refuse to start outside
// scripts/sandbox, before any test runs.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "common/system/readfile.h"
#include "common/system/system.h"
#include "internal/machine/hostname.h"
#include "internal/machine/releaseupgrade.h"
#include "tests/support/sandbox.h"

namespace kdr::machine {
namespace {

const bool insideSandbox = sys::testing::requireSandbox();

using sys::testing::readText;
using sys::testing::sh;
using sys::testing::statOf;
using sys::testing::writeText;
using ::testing::EndsWith;
using ::testing::StartsWith;

const std::string bigHosts = [] {
  std::string s = "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n";
  // A blocklist of the kind administrators keep in /etc/hosts: megabytes of it.
  for (int i = 0; s.size() <= sys::maxReadSize; ++i) s += "0.0.0.0\tads" + std::to_string(i) + ".example\n";
  return s;
}();

struct Case {
  const char* name;
  std::string setup;     // shell commands that leave /etc/hosts so
  std::string original;  // what /etc/hosts reads as before the run
};

TEST(SandboxRootFiles, HostsIsReadWhereverRootPutItAndReplacedByAFile) {
  writeText("/srv/hosts.big", bigHosts);
  const std::string plain = "127.0.0.1\tlocalhost\n127.0.1.1\told-name\n::1\tip6-localhost\n";
  writeText("/srv/hosts.plain", plain);
  for (const Case& c : {
           Case{"a link to a file in /etc", "cp /srv/hosts.plain /etc/hosts.real && ln -sfn hosts.real /etc/hosts", plain},
           Case{"a link to a file elsewhere", "ln -sfn /srv/hosts.plain /etc/hosts", plain},
           Case{"larger than 1 MiB", "rm -f /etc/hosts && cp /srv/hosts.big /etc/hosts", bigHosts},
           Case{"a link to a large file", "ln -sfn /srv/hosts.big /etc/hosts", bigHosts},
       }) {
    SCOPED_TRACE(c.name);
    sh(c.setup);
    sys::ExecSystem s;
    ASSERT_FALSE(EnsureHostname(s, "lab-07"));
    auto st = statOf("/etc/hosts");
    EXPECT_FALSE(st.link);
    EXPECT_EQ(st.mode, 0644u);
    std::string want = c.original;
    want.replace(want.find("127.0.1.1\told-name"), 18, "127.0.1.1\tlab-07");
    EXPECT_EQ(readText("/etc/hosts"), want);
    // What a link pointed at is left as it was.
    EXPECT_EQ(readText("/srv/hosts.plain"), plain);
    EXPECT_EQ(readText("/srv/hosts.big"), bigHosts);
    sh("rm -f /etc/hosts.real");
  }
}

// The release-upgrade file behind a link, as on a machine whose administrator keeps /etc in a
// repository of its own; and a link root left dangling.
TEST(SandboxRootFiles, TheReleaseUpgradeFileBehindALinkIsRewrittenInPlaceOfTheLink) {
  const std::string file = "/etc/update-manager/release-upgrades";
  sh("mkdir -p /etc/update-manager /srv/etc-repo && printf '[DEFAULT]\\nPrompt=lts\\n' >/srv/etc-repo/release-upgrades"
     " && ln -sfn /srv/etc-repo/release-upgrades " + file);
  sys::ExecSystem s;
  ASSERT_FALSE(EnsureNoReleaseUpgradePrompt(s));
  EXPECT_FALSE(statOf(file).link);
  EXPECT_EQ(readText(file), "[DEFAULT]\nPrompt=never\n");
  EXPECT_EQ(readText("/srv/etc-repo/release-upgrades"), "[DEFAULT]\nPrompt=lts\n");

  // Dangling: FileExists says there is none, as before.
  sh("ln -sfn /srv/etc-repo/gone " + file);
  ASSERT_FALSE(EnsureNoReleaseUpgradePrompt(s));
  EXPECT_EQ(readText(file), "[DEFAULT]\nPrompt=never\n");
}

// What another account can write is still read carefully, wherever the path starts.
TEST(SandboxRootFiles, ALinkOfRootsIntoAnotherAccountsDirectoryMeetsTheCarefulReader) {
  sh("id kdr-other >/dev/null 2>&1 || useradd --create-home kdr-other");
  sh("ln -sfn /dev/zero /home/kdr-other/hosts && chown -h kdr-other: /home/kdr-other/hosts");
  sh("ln -sfn /home/kdr-other/hosts /etc/hosts");
  sys::ExecSystem s;
  Error e = EnsureHostname(s, "lab-07");
  EXPECT_THAT(e.message(), StartsWith("reading /etc/hosts: /home/kdr-other/hosts is a symbolic link"));
  EXPECT_THAT(e.message(), EndsWith("; not following it"));
  EXPECT_TRUE(statOf("/etc/hosts").link);
}

}  // namespace
}  // namespace kdr::machine

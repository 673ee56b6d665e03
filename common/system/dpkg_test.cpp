/*
 * Checks how dpkg-query's answers are read and in which order a local package is installed,
 * without touching the machine's packages. The first test runs the real ExecSystem against a
 * scripted dpkg-query; the second hands InstallLocalPackage a fake System and compares the calls
 * it recorded.
 */
#include "common/system/dpkg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/fake_tools.h"

namespace kdr::sys {
namespace {

using testing::FakeTools;
using ::testing::ElementsAre;

TEST(PackageInstalled, TrueOnlyForAnInstalledPackageAndNeverAnError) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no dpkg-query
    bool installed;
  };
  const Case cases[] = {
      {"installed", "printf 'install ok installed'", true},
      {"config files left", "printf 'deinstall ok config-files'", false},
      {"half installed", "printf 'install reinstreq half-installed'", false},
      {"unknown", "echo 'dpkg-query: no packages found matching x' >&2; exit 1", false},
      {"answer on stderr counts too", "printf 'install ok installed' >&2", true},
      {"no dpkg-query", nullptr, false},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    // Without a script the lookup on PATH fails, so this case covers a start error rather than an
    // exit status.
    if (c.body) tools.add("dpkg-query", c.body);
    ExecSystem sys;
    auto r = sys.PackageInstalled("telegraf");
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.installed) << c.name;
  }
}

TEST(InstallLocalPackage, InstallsEnablesStartsAndRequiresAnActiveService) {
  FakeSystem fake;
  ASSERT_FALSE(InstallLocalPackage(fake, "/home/korvane/packages/kdr-agent.deb", "kdr-agent"));
  EXPECT_THAT(fake.calls, ElementsAre("InstallDeb /home/korvane/packages/kdr-agent.deb",
                                      "EnableService kdr-agent", "StartService kdr-agent",
                                      "ServiceActive kdr-agent"));

  // The service starts but is never active: the error appears, yet enabling has already happened
  // and stays.
  FakeSystem starting;
  starting.staysInactive.insert("rustdesk");
  EXPECT_EQ(InstallLocalPackage(starting, "/tmp/rustdesk.deb", "rustdesk").message(),
            "service rustdesk did not become active after installing /tmp/rustdesk.deb");
  EXPECT_TRUE(starting.services["rustdesk"].enabled);

  FakeSystem failing;
  failing.failOn("InstallDeb", "apt-get failed");
  EXPECT_EQ(InstallLocalPackage(failing, "/x.deb", "x").message(), "apt-get failed");
  // The first failure ends the sequence and its message is passed on unchanged; no service call
  // follows a failed install.
  EXPECT_THAT(failing.calls, ElementsAre("InstallDeb /x.deb"));
}

}  // namespace
}  // namespace kdr::sys

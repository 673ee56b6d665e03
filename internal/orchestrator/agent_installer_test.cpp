/*
 * Exercises the agent stage with a real download from a mock backend and a fake system that
 * records calls instead of changing the machine. The fixture serves one package, and stage()
 * builds an installer on the fixture's own members, so the tests can inspect the calls and console
 * text afterwards. The convergence stage is run after a successful install and also alone, with
 * its reload refused.
 */
#include "internal/orchestrator/agent_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/stage_fixture.h"
#include "internal/orchestrator/converger.h"

namespace kdr::orchestrator {
namespace {

using namespace testing;
using ::testing::HasSubstr;

// A backend with one agent package and a packages directory to fill.
struct AgentStage : StageTest {
  agent::Downloader downloader;

  void SetUp() override {
    // The version and architecture in this file name are what the tests expect back, as "1.4.2" in
    // the console text and in the path from deb().
    writeFile(tmp / "files/kdr-agent_1.4.2_amd64.deb", "package");
    backend = startBackend(tmp / "files");
    // The backend must be running by now, since the downloader is given its URL.
    downloader = agent::NewDownloader(backend->url());
    fs.addUser("korvane", 1000);
    // The fake's Mkdir touches no disk; the download needs the real directory.
    std::filesystem::create_directories(tmp / "packages");
  }

  AgentInstaller stage(const std::string& credential = "mock-credential") {
    // The first three members are references to the fixture's objects, so a temporary installer
    // leaves its traces where the test can read them.
    return {fs, console, downloader, credential, "amd64", (tmp / "packages").string()};
  }
  std::string deb() const { return (tmp / "packages/kdr-agent_1.4.2_amd64.deb").string(); }
};

TEST_F(AgentStage, InstallsThenConverges) {
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means the stage succeeded.
  ASSERT_FALSE(stage().Run(ctx));
  ASSERT_FALSE((Converger{fs, console}.Run()));
  EXPECT_EQ(masked(out),
            "\u2192 Downloading kdr-agent (latest)\u2026 done (T)\n"
            "\u2192 Installing kdr-agent 1.4.2\u2026 done (T)\n"
            "kdr-agent 1.4.2 installed and active.\n"
            "Triggering first-boot convergence so kdr-agent applies the full configuration now\u2026\n"
            "\u2192 Reloading kdr-agent\u2026 done (T)\n");
  // ElementsAre fixes both the order and the absence of other calls. Mkdir comes from Run and
  // ReloadService from the Converger; the four between them come from installing the package.
  EXPECT_THAT(fs.calls, ::testing::ElementsAre("Mkdir " + (tmp / "packages").string() + " 0755 korvane",
                                               "InstallDeb " + deb(), "EnableService kdr-agent",
                                               "StartService kdr-agent", "ServiceActive kdr-agent",
                                               "ReloadService kdr-agent"));
}

TEST_F(AgentStage, FailuresEndTheStage) {
  struct Case {
    const char* name;
    const char* credential;
    const char* failOn;
    bool inactive;
    std::string message;
    std::string output;
  } cases[] = {
      {"packages directory", "mock-credential", "Mkdir", false, "injected", ""},
      {"refused download", "wrong", "", false, "download failed: server returned HTTP status 401",
       "\u2192 Downloading kdr-agent (latest)\u2026 failed (T)\n"},
      {"service stays down", "mock-credential", "", true,
       "service kdr-agent did not become active after installing " + deb(),
       "\u2192 Downloading kdr-agent (latest)\u2026 done (T)\n"
       "\u2192 Installing kdr-agent 1.4.2\u2026 failed (T)\n"},
  };
  // The cases stop the stage at successive points: before the download, during it, and after the
  // package is installed. The first expects no output because Mkdir runs before a console step is
  // opened.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    out.str("");
    // The cases share one fixture, so failures injected for the previous case must go before the
    // next is set up.
    fs.failures.clear();
    fs.staysInactive.clear();
    // An empty failOn leaves the fake system without an injected failure.
    if (*c.failOn) fs.failOn(c.failOn, "injected");
    if (c.inactive) fs.staysInactive.insert("kdr-agent");
    Error err = stage(c.credential).Run(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(masked(out), c.output);
  }
}

// A plain TEST is enough, as a reload needs neither a backend nor a packages directory.
TEST(ConvergeStage, RefusedReloadIsReportedNotReturned) {
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console{out, in};
  fs.failOn("ReloadService", "systemctl reload kdr-agent: exit status 1: Job failed");
  EXPECT_FALSE((Converger{fs, console}.Run()));
  EXPECT_EQ(masked(out),
            "Triggering first-boot convergence so kdr-agent applies the full configuration now\u2026\n"
            "\u2192 Reloading kdr-agent\u2026 failed (T)\n"
            "Could not reload kdr-agent (systemctl reload kdr-agent: exit status 1: Job failed); it will converge "
            "on its next scheduled run.\n");
}

}  // namespace
}  // namespace kdr::orchestrator

/*
 * Drives the MeshCentral stage against a mock backend and a fake machine. The fixture serves agent
 * files from a temporary directory, and stage() builds an installer through newMeshInstaller,
 * changing just the staging directory. Tests then compare the printed steps, the recorded system
 * calls and the backend's request log. The two construction tests need no backend; they swap the
 * global lookupUser and put it back afterwards.
 */
#include "internal/orchestrator/mesh_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "internal/orchestrator/run.h"
#include "tests/support/stage_fixture.h"
#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {
namespace {

namespace stdfs = std::filesystem;
using namespace testing;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

Result enrolment(bool enrolled, const std::string& bearer, bool provisioned) {
  Result res;
  res.Enrolled = enrolled;
  res.Credential = credential::Credential{.Bearer = credential::Secret(bearer)};
  if (provisioned) res.Meshcentral = credential::Meshcentral{"wss://mesh.test/agent.ashx", credential::Secret("id")};
  return res;
}

// Printed when the backend answers without an agent; the line for a missing enrolment record is
// worded differently.
const char* const kSkipped = "MeshCentral remote access not yet provisioned; skipping agent install.\n";

// korvane as uid 1000, a backend that serves the agent, and a machine on which the agent's
// installer leaves its directory behind.
struct MeshStage : StageTest {
  NoEnrolment noEnrolment;
  Result res;  // outlives the stages built from it
  LookupOverride lookup{korvaneAccount};

  void SetUp() override {
    fs.addUser("korvane", 1000);
    // Owned by root to begin with, so finding korvane as the owner later proves that the stage
    // changed it.
    fs.files[machine::kMeshInstallDir] = {"", 0755, "root", "root", true};
    writeFile(tmp / "files/meshagent", "agent-bytes");
    writeFile(tmp / "files/meshagent.msh", "MeshName=test\n");
  }

  // Has to run before stage(), which reads the backend's address. A second call replaces the
  // backend, for instance with one that has a fault.
  void start(std::vector<std::string> extra = {}) { backend = startBackend(tmp / "files", extra); }

  // Each call overwrites the fixture's res, and the installer keeps a pointer into it, so run one
  // stage before building the next.
  MeshInstaller stage(bool enrolled, const std::string& credential = "mock-credential") {
    Installer inst{.Sys = fs, .UI = console, .EnrollClient = noEnrolment, .BaseURL = backend->url(), .Arch = "amd64"};
    res = enrolment(enrolled, credential, true);
    auto m = newMeshInstaller(inst, res);
    EXPECT_TRUE(m) << m.error().message();
    // The fetcher writes real files, so the download goes to the temporary directory instead of
    // korvane's home.
    m->StageDir = (tmp / "meshagent").string();
    return std::move(*m);
  }
};

TEST_F(MeshStage, InstallsTheAgentForTheManagementAccount) {
  start();
  ASSERT_FALSE(stage(true).Run(ctx));
  EXPECT_EQ(masked(out),
            "\u2192 Downloading MeshCentral remote-access agent\u2026 done (T)\n"
            "\u2192 Installing MeshCentral remote-access agent\u2026 done (T)\n");
  std::string stageDir = (tmp / "meshagent").string();
  EXPECT_EQ(fs.calls.front(), "Mkdir " + stageDir + " 0755 korvane");
  EXPECT_TRUE(fs.called("RunMeshAgentInstall " + stageDir + "/meshagent 1000"));
  EXPECT_EQ(fs.files[machine::kMeshInstallDir].owner, "korvane");
  EXPECT_TRUE(fs.services["meshagent"].active);
}

TEST_F(MeshStage, KeptCredentialsInstallTheAgentAtMostOnce) {
  start();
  ASSERT_FALSE(stage(false).Run(ctx));
  // The service is active by now and the enrolment is not fresh, so the second run leaves the
  // installed agent alone.
  ASSERT_FALSE(stage(false).Run(ctx));
  EXPECT_EQ(fs.callsStartingWith("RunMeshAgentInstall").size(), 1u);
  // The second run still downloads: an unchanged agent counts as complete.
  EXPECT_EQ(fs.callsStartingWith("Mkdir " + (tmp / "meshagent").string()).size(), 2u);

  // A fresh enrolment installs again whatever is there.
  ASSERT_FALSE(stage(true).Run(ctx));
  EXPECT_EQ(fs.callsStartingWith("RunMeshAgentInstall").size(), 2u);
}

TEST_F(MeshStage, NotProvisionedIsNoError) {
  // No record from enrolment: one line, nothing touched, nothing requested.
  start();
  // Built by hand because stage() always provisions MeshCentral.
  Installer inst{.Sys = fs, .UI = console, .EnrollClient = noEnrolment, .BaseURL = backend->url(), .Arch = "amd64"};
  res = enrolment(true, "mock-credential", false);
  ASSERT_FALSE(runMeshStage(inst, res, ctx));
  EXPECT_EQ(out.str(), "Remote access not provisioned yet; skipping the MeshCentral agent.\n");
  EXPECT_THAT(fs.calls, IsEmpty());
  EXPECT_EQ(mock::requestLog(*backend), "[]");
}

TEST_F(MeshStage, BackendWithoutAgentSkipsTheInstall) {
  // A 503 on the agent leaves nothing behind. With a 404 on the settings the agent has already
  // been fetched, so the file stays, executable, but is not installed.
  struct Case {
    const char* fault;
    bool agentKept;
  } cases[] = {
      {"/machine/v1/mesh-agent=503", false},
      {"/machine/v1/mesh-agent/settings=404", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Both cases share one fixture, so output, calls and downloaded files from the first would
    // otherwise be counted in the second.
    out.str("");
    fs.calls.clear();
    stdfs::remove_all(tmp / "meshagent");
    start({"--fault", c.fault});
    MeshInstaller m = stage(true);
    m.Fetcher.MaxRetries = 1;  // one short back-off instead of the full 31 s
    ASSERT_FALSE(m.Run(ctx));
    EXPECT_EQ(masked(out), std::string("\u2192 Downloading MeshCentral remote-access agent\u2026 done (T)\n") + kSkipped);
    EXPECT_FALSE(fs.called("RunMeshAgentInstall"));
    EXPECT_EQ(stdfs::exists(tmp / "meshagent/meshagent"), c.agentKept);
    if (c.agentKept) {
      EXPECT_EQ(stdfs::status(tmp / "meshagent/meshagent").permissions() & stdfs::perms::all,
                static_cast<stdfs::perms>(0755));
    }
  }
}

TEST_F(MeshStage, RefusedCredentialEndsTheStage) {
  start();
  // A 401 is not the missing-agent outcome, so the step is marked failed and the error ends the
  // stage before the install step opens.
  Error err = stage(true, "not-the-credential").Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "downloading meshagent: download failed: server returned HTTP status 401");
  EXPECT_EQ(masked(out), "\u2192 Downloading MeshCentral remote-access agent\u2026 failed (T)\n");
  EXPECT_FALSE(fs.called("RunMeshAgentInstall"));
}

TEST_F(MeshStage, FailedInstallMarksTheInstallStep) {
  start();
  fs.staysInactive.insert("meshagent");
  Error err = stage(true).Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "meshagent service did not become active after install");
  EXPECT_THAT(masked(out), HasSubstr("\u2192 Installing MeshCentral remote-access agent\u2026 failed (T)\n"));
}

TEST_F(MeshStage, StageDirectoryFailureShowsNoStep) {
  start();
  // The directory is made before the first step opens, so this failure prints nothing and sends no
  // request.
  fs.failOn("Mkdir", "creating dir: permission denied");
  Error err = stage(true).Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "creating dir: permission denied");
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(mock::requestLog(*backend), "[]");
}

TEST(MeshStageConstruction, AccountLookupFailures) {
  auto saved = lookupUser;
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console{out, in};
  NoEnrolment noEnrolment;
  Installer inst{.Sys = fs, .UI = console, .EnrollClient = noEnrolment, .BaseURL = "http://127.0.0.1:1", .Arch = "amd64"};
  Context ctx;
  // The uid text must be a whole number that fits a long: 99999999999999999999 has 20 digits,
  // while a 64-bit long ends at 9223372036854775807, which has 19.
  struct Case {
    kdr::Result<AccountInfo> lookup;
    const char* message;
  } cases[] = {
      {fail(Error::New("user: unknown user korvane")),
       "looking up korvane uid for mesh install: user: unknown user korvane"},
      {AccountInfo{"abc", "/home/korvane"}, "parsing korvane uid \"abc\": invalid syntax"},
      {AccountInfo{"", "/home/korvane"}, "parsing korvane uid \"\": invalid syntax"},
      {AccountInfo{"99999999999999999999", "/home/korvane"},
       "parsing korvane uid \"99999999999999999999\": value out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    lookupUser = [&](const std::string& name) {
      EXPECT_EQ(name, "korvane");
      return c.lookup;
    };
    // The look-up happens whether or not MeshCentral is provisioned.
    Error err = runMeshStage(inst, enrolment(false, "x", false), ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
  }
  lookupUser = saved;
  EXPECT_THAT(fs.calls, IsEmpty());
  EXPECT_EQ(out.str(), "");
}

TEST(MeshStageConstruction, TakesItsSettingsFromInstallerEnrolmentAndUserDatabase) {
  auto saved = lookupUser;
  // A home of /srv/korvane next to a StageDir under /home/korvane shows that the first follows the
  // look-up and the second is fixed.
  lookupUser = [](const std::string&) { return kdr::Result<AccountInfo>(AccountInfo{"1234", "/srv/korvane"}); };
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console{out, in};
  NoEnrolment noEnrolment;
  Installer inst{.Sys = fs, .UI = console, .EnrollClient = noEnrolment, .BaseURL = "https://api.test/",
                 .Arch = "aarch64", .Interactive = true};
  Result res = enrolment(true, "bearer-1", true);
  auto m = newMeshInstaller(inst, res);
  // Put back before the first ASSERT, which could leave the test early; the installer already
  // holds what the look-up gave.
  lookupUser = saved;
  ASSERT_TRUE(m);
  EXPECT_EQ(m->HomeDir, "/srv/korvane");
  EXPECT_EQ(m->User, "korvane");
  EXPECT_EQ(m->StageDir, "/home/korvane/meshagent");
  EXPECT_EQ(m->BackendURL, "https://api.test/");  // trailing slash kept
  EXPECT_EQ(m->Arch, "aarch64");
  EXPECT_EQ(m->Credential, "bearer-1");
  EXPECT_TRUE(m->Enrolled);
  // Same address, not an equal copy: the installer points into res.
  EXPECT_EQ(m->Meshcentral, &*res.Meshcentral);
  EXPECT_TRUE(m->Fetcher.Interactive);
  EXPECT_EQ(m->Fetcher.MaxRetries, 0);
  // The stubbed uid 1234 comes out although lookupUser is already restored, so it was bound when
  // the installer was built.
  ASSERT_FALSE(m->Runner("/x/meshagent"));
  EXPECT_THAT(fs.calls, ::testing::ElementsAre("RunMeshAgentInstall /x/meshagent 1234"));
}

}  // namespace
}  // namespace kdr::orchestrator

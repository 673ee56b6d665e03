// The four stages after system setup as the pipeline builds them: what each takes from the
// installer record and the enrolment result, and how the run ends.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "internal/orchestrator/run.h"
#include "tests/support/stage_fixture.h"
#include "internal/orchestrator/mesh_installer.h"

namespace kdr::orchestrator {
namespace {

using namespace testing;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Approves at once, handing out `bearer` and no MeshCentral record.
struct ApprovingBackend : enroll::Backend {
  std::string bearer = "mock-credential";
  kdr::Result<enroll::IntentResponse> EnrolIntent(Context&, const std::string&, const std::string&,
                                                  const std::string&) override {
    return enroll::IntentResponse{.Status = "already_approved"};
  }
  kdr::Result<enroll::PollResponse> EnrolPoll(Context&, const std::string&) override {
    return enroll::PollResponse{
        .Status = "approved",
        .Result = enroll::EnrolResult{.Credential = {.Bearer = credential::Secret(bearer),
                                                     .LocalUserPassword = credential::Secret("local-pw")}}};
  }
};

// A backend with an agent package and a RustDesk release, and an installer whose
// download directories are temporary.
struct LaterStages : StageTest {
  ApprovingBackend enrolment;
  agent::Downloader downloader;
  rustdesk::Fetcher rustdeskFetcher;
  // This machine has no korvane account.
  LookupOverride lookup{korvaneAccount};

  void SetUp() override {
    writeFile(tmp / "files/kdr-agent_1.4.2_amd64.deb", "package");
    writeFile(tmp / "files/rustdesk-1.4.8-x86_64.deb", "abc");
    backend = startBackend(tmp / "files");
    downloader = agent::NewDownloader(backend->url());
    rustdeskFetcher = {backend->url() + "/rustdesk/rustdesk/releases/download/1.4.8/",
                       rustdesk::parseDigests(kAbc + "  rustdesk-1.4.8-x86_64.deb\n")};
    std::filesystem::create_directories(tmp / "packages");
    std::filesystem::create_directories(tmp / "rustdesk");
    fs.rustdeskID = "123456789";
  }

  Installer installer() {
    return Installer{.Sys = fs,
                     .UI = console,
                     .EnrollClient = enrolment,
                     .Downloader = &downloader,
                     .RustdeskFetcher = &rustdeskFetcher,
                     .MachineID = "mid",
                     .Hostname = "host",
                     .AdminURL = "https://console.test/admin/machines",
                     .BaseURL = backend->url(),
                     .CredPath = "/home/korvane/.kdr-machine-credentials",
                     .Arch = "amd64",
                     .PackagesDir = (tmp / "packages").string(),
                     .RustdeskStageDir = (tmp / "rustdesk").string(),
                     .Version = "0.12.0",
                     .Interactive = true};
  }

  // Every later stage but system setup, which has its own tests.
  Error run() {
    std::vector<LaterStage> stages;
    for (auto& s : laterStages()) {
      if (s.name != "setup") stages.push_back(s);
    }
    return runPipeline(installer(), ctx, stages);
  }
};

TEST_F(LaterStages, RunToTheEndEvenWhenTheReloadIsRefused) {
  fs.failOn("ReloadService", "Job for kdr-agent.service failed");
  Error err = run();
  ASSERT_FALSE(err) << err.message();
  std::string text = masked(out);
  EXPECT_THAT(text, HasSubstr("Remote access not provisioned yet; skipping the MeshCentral agent.\n"));
  EXPECT_THAT(text, HasSubstr("at https://console.test/admin/machines.\n"));
  EXPECT_THAT(text, HasSubstr("RustDesk installed; access ID 123456789.\n"));
  EXPECT_TRUE(text.ends_with("kdr-agent 1.4.2 installed and active.\n"
                             "Triggering first-boot convergence so kdr-agent applies the full configuration now\u2026\n"
                             "\u2192 Reloading kdr-agent\u2026 failed (T)\n"
                             "Could not reload kdr-agent (Job for kdr-agent.service failed); it will converge on its "
                             "next scheduled run.\n"))
      << text;
  // RustDesk gets the management account's password, which is never printed.
  EXPECT_EQ(fs.rustdeskPassword, "local-pw");
  EXPECT_THAT(out.str(), Not(HasSubstr("local-pw")));
  EXPECT_TRUE(fs.called("InstallDeb " + (tmp / "packages/kdr-agent_1.4.2_amd64.deb").string()));
  // The shared downloader follows the installer's terminal setting.
  EXPECT_TRUE(downloader.Interactive);
}

TEST_F(LaterStages, RefusedCredentialEndsTheRunBeforeConvergence) {
  enrolment.bearer = "revoked";
  Error err = run();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "download failed: server returned HTTP status 401");
  EXPECT_THAT(out.str(), Not(HasSubstr("Triggering first-boot convergence")));
  EXPECT_FALSE(fs.called("ReloadService"));
}

}  // namespace
}  // namespace kdr::orchestrator

/*
 * Runs the RustDesk stage against a fake system, with the package fetched over HTTP from a local
 * mock backend. The tests compare the console text, the ordered list of system calls and the ID
 * file, so a reordered step or a changed message shows up. Failures are injected by call name, and
 * the last console line tells which step was reached.
 */
#include "internal/orchestrator/rustdesk_installer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "tests/support/stage_fixture.h"

namespace kdr::orchestrator {
namespace {

using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// The SHA-256 digest of the three bytes "abc", the content SetUp gives the package file. Changing
// one without the other makes the download fail its check.
const std::string kAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// The whole notice, blank first and last lines included, because the success test compares the
// complete output and not parts of it.
const char* const kNotice =
    "\n"
    "Note: the next step changes this machine's RustDesk password.\n"
    "If you're connected via RustDesk, this may reset your connection.\n"
    "Installation continues regardless \u2014 if it drops, reconnect using\n"
    "the machine's current password, shown in the cloud admin console\n"
    "at https://admin.test/admin/machines.\n"
    "\n";

// A release location serving a package whose content is "abc", pinned to that digest.
struct RustdeskStage : StageTest {
  // Filled in SetUp, since the download address is known only once the backend has started and has
  // its port.
  rustdesk::Fetcher fetcher;

  void SetUp() override {
    // The file name carries x86_64 while the stage is given amd64, so the fetcher has to map one
    // to the other.
    writeFile(tmp / "files/rustdesk-1.4.8-x86_64.deb", "abc");
    backend = startBackend(tmp / "files");
    fetcher = {backend->url() + "/rustdesk/rustdesk/releases/download/1.4.8/",
               rustdesk::parseDigests(kAbc + "  rustdesk-1.4.8-x86_64.deb\n")};
    fs.addUser("korvane", 1000);
    // The fake's Mkdir touches no disk; the download needs the real directory.
    std::filesystem::create_directories(tmp / "rustdesk");
    // The line breaks around the number check that the ID is trimmed: the file must hold
    // "123456789" and a single newline, and the message the bare number.
    fs.rustdeskID = "\n123456789\n";
  }

  // The values are positional and must follow the field order of RustdeskInstaller. Several
  // neighbours are strings, so a swap would still compile.
  RustdeskInstaller stage(const std::string& arch = "amd64") {
    return {fs, console, fetcher, arch, (tmp / "rustdesk").string(), "pw-s3cret", "https://admin.test/admin/machines"};
  }
  std::string deb() const { return (tmp / "rustdesk/rustdesk-1.4.8-x86_64.deb").string(); }
};

TEST_F(RustdeskStage, InstallsConfiguresAndRecordsTheID) {
  ASSERT_FALSE(stage().Run(ctx));
  EXPECT_EQ(masked(out), std::string(kNotice) +
                             "\u2192 Downloading RustDesk (backup remote access)\u2026 done (T)\n"
                             "\u2192 Installing RustDesk\u2026 done (T)\n"
                             "\u2192 Configuring RustDesk fixed password\u2026 done (T)\n"
                             "RustDesk installed; access ID 123456789.\n");
  // The exact sequence matters: the service is started and seen active before the password is set,
  // the two options follow the password, and the ID is asked for last.
  EXPECT_THAT(fs.calls, ElementsAre("Mkdir " + (tmp / "rustdesk").string() + " 0755 korvane", "AptUpdate",
                                    "InstallDeb " + deb(), "EnableService rustdesk", "StartService rustdesk",
                                    "ServiceActive rustdesk", "SetRustdeskPassword",
                                    "SetRustdeskOption verification-method use-permanent-password",
                                    "SetRustdeskOption approve-mode password", "GetRustdeskID",
                                    "WriteFile /home/korvane/.kdr-rustdesk-id 0644 korvane"));
  EXPECT_EQ(fs.files["/home/korvane/.kdr-rustdesk-id"].content, "123456789\n");
  EXPECT_EQ(fs.rustdeskPassword, "pw-s3cret");
  // The password reaches the fake system but must not appear anywhere on the console.
  EXPECT_THAT(out.str(), Not(HasSubstr("pw-s3cret")));
  // The package stays for the next run.
  EXPECT_TRUE(std::filesystem::exists(deb()));
}

TEST_F(RustdeskStage, FailuresStopAtTheirStep) {
  struct Case {
    const char* name;
    std::string arch;
    const char* failOn;  // FakeSystem call to fail, or ""
    const char* message;
    const char* failedStep;  // the step line closed as failed, or "" for none
    bool idFile;
  } cases[] = {
      {"dpkg architecture name", "arm64", "", "rustdesk: unsupported arch \"arm64\"",
       "Downloading RustDesk (backup remote access)", false},
      {"package lists", "amd64", "AptUpdate", "injected", "Installing RustDesk", false},
      {"password", "amd64", "SetRustdeskPassword", "injected", "Configuring RustDesk fixed password", false},
      {"ID query", "amd64", "GetRustdeskID", "injected", "", false},
      {"ID file", "amd64", "WriteFile", "injected", "", false},
  };
  // All cases share one fixture, so the recorded calls, injected failures, ID file and console
  // text are reset first. Otherwise an earlier case's injected failure would stop a later one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs.calls.clear();
    fs.failures.clear();
    fs.files.erase("/home/korvane/.kdr-rustdesk-id");
    out.str("");
    if (*c.failOn) fs.failOn(c.failOn, "injected");

    Error err = stage(c.arch).Run(ctx);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
    std::string text = masked(out);
    // Matching the end of the output also proves that no later step printed anything after the
    // failure.
    if (*c.failedStep) {
      EXPECT_TRUE(text.ends_with("\u2192 " + std::string(c.failedStep) + "\u2026 failed (T)\n")) << text;
    } else {
      // Querying and writing the ID have no progress line of their own, so the last line is still
      // the completed password step.
      EXPECT_TRUE(text.ends_with("\u2192 Configuring RustDesk fixed password\u2026 done (T)\n")) << text;
    }
    EXPECT_EQ(fs.files.contains("/home/korvane/.kdr-rustdesk-id"), c.idFile);
  }
  // The unknown architecture was refused before any request.
  EXPECT_THAT(mock::requestLog(*backend), Not(HasSubstr("arm64")));
}

// Installing the package is not enough: the service must also become active. When it does not, the
// install step fails and the password is never set.
TEST_F(RustdeskStage, ServiceThatStaysDownFailsTheInstall) {
  fs.staysInactive.insert("rustdesk");
  Error err = stage().Run(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "service rustdesk did not become active after installing " + deb());
  EXPECT_TRUE(masked(out).ends_with("\u2192 Installing RustDesk\u2026 failed (T)\n"));
  EXPECT_FALSE(fs.called("SetRustdeskPassword"));
}

}  // namespace
}  // namespace kdr::orchestrator

/*
 * Runs the agent's installation against an in-memory machine whose call log and file table the
 * tests inspect. A fixture supplies a runner that counts its runs and leaves root-owned files
 * behind, so a test can tell whether an install happened and what was done to its result. The log
 * is compared by content and by order, because a reload, a restart and the final status query are
 * only useful in that sequence. Table-driven tests replace the fake machine for each case, so no
 * state carries over.
 */
#include "internal/machine/mesh.h"

#include <algorithm>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string kAgent = "/home/korvane/meshagent/meshagent";
const std::string kBashrc = "/home/korvane/.bashrc";
// Written out again instead of shared with the implementation, so an accidental edit to the shell
// text there fails these tests.
const std::string kBlock =
    "\n# kdr-install: self-heal $HOME (meshagent Remote Terminal spawns without it)\n"
    "if [ -z \"$HOME\" ]; then\n"
    "    export HOME=\"$(getent passwd \"$(whoami)\" | cut -d: -f6)\"\n"
    "fi\n";

// A machine with the account and a runner that behaves like the agent's installer: it
// creates the installation directory with its executable, owned by root.
struct MeshMachine : ::testing::Test {
  sys::FakeSystem fs;
  int installs = 0;
  // The run is also logged among the system calls, which lets the error cases below check that a
  // failed query was not followed by an install.
  MeshRunner runner = [this](const std::string& path) {
    ++installs;
    fs.calls.push_back("run " + path);
    fs.files[kMeshInstallDir] = {"", 0755, "root", "root", true};
    fs.addFile(std::string(kMeshInstallDir) + "/meshagent", "ELF", 0755);
    return Error();
  };

  void SetUp() override { fs.addUser("korvane", 1000); }

  Error ensure(bool force) { return EnsureMeshAgent(fs, runner, kAgent, force, "/home/korvane", "korvane"); }

  // The state a completed installation leaves behind.
  void installed() {
    // These three entries are what an unforced call looks at: owner, drop-in and an active
    // service. Their contents do not matter, so the drop-in is a bare section header.
    fs.files[kMeshInstallDir] = {"", 0755, "korvane", "korvane", true};
    fs.addFile(kMeshDropIn, "[Service]\n");
    fs.services["meshagent"] = {true, true};
  }
};

TEST_F(MeshMachine, FullInstallHandsTheAgentToTheAccount) {
  // The runner creates the executable and this line adds the .msh file, but nothing creates
  // meshagent.db. The expected Chown list therefore also shows that an absent file is skipped
  // without an error.
  fs.files["/usr/local/mesh_services/meshagent/meshagent.msh"] = {"MeshName=x\n"};
  ASSERT_FALSE(ensure(true));

  EXPECT_EQ(installs, 1);
  EXPECT_THAT(fs.callsStartingWith("Chown"),
              ElementsAre("Chown /usr/local/mesh_services/meshagent korvane",
                          "Chown /usr/local/mesh_services/meshagent/meshagent korvane",
                          "Chown /usr/local/mesh_services/meshagent/meshagent.msh korvane"));
  EXPECT_EQ(fs.files[kMeshDropIn].content,
            "[Service]\nWorkingDirectory=/home/korvane\nEnvironment=HOME=/home/korvane\n"
            "User=korvane\nGroup=korvane\n");
  EXPECT_TRUE(fs.called("Mkdir /etc/systemd/system/meshagent.service.d 0755 root"));
  EXPECT_TRUE(fs.called("WriteFile /etc/systemd/system/meshagent.service.d/override.conf 0644 root"));
  // The service picks up the drop-in only after a reload and a restart.
  auto tail = std::vector<std::string>(fs.calls.end() - 4, fs.calls.end());
  EXPECT_THAT(tail, ElementsAre("DaemonReload", "RestartService meshagent", "EnableService meshagent",
                                "ServiceActive meshagent"));
  // The account had no .bashrc, so the new file holds the block and nothing else.
  EXPECT_EQ(fs.files[kBashrc].content, kBlock);
}

// The first case is the only one that may skip the install. Each of the others differs from it in
// at least one condition: force, the service state, the owner or the drop-in.
TEST_F(MeshMachine, InstallsOnlyWhenForcedOrNotSetUp) {
  struct Case {
    const char* name;
    bool force;
    bool active;
    const char* owner;  // of the installation directory; "" for missing
    bool dropIn;
    bool wantInstall;
  } cases[] = {
      {"configured and running", false, true, "korvane", true, false},
      {"fresh enrolment", true, true, "korvane", true, true},
      {"service inactive", false, false, "korvane", true, true},
      {"owned by root", false, true, "root", true, true},
      {"not installed", false, true, "", false, true},
      {"drop-in missing", false, true, "korvane", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::FakeSystem machine;
    // Assigning into the existing fixture member keeps the runner usable, since it reaches the
    // machine through the fixture's pointer.
    fs = machine;
    fs.addUser("korvane", 1000);
    installs = 0;
    fs.services["meshagent"] = {true, c.active};
    // An empty owner string adds no directory entry, and the missing directory must then lead to
    // an install, not to an error.
    if (*c.owner) fs.files[kMeshInstallDir] = {"", 0755, c.owner, c.owner, true};
    if (c.dropIn) fs.addFile(kMeshDropIn, "[Service]\n");

    ASSERT_FALSE(ensure(c.force));
    EXPECT_EQ(installs, c.wantInstall ? 1 : 0);
    if (!c.wantInstall) {
      // The match covers the whole log, so it proves that a skipped install made three queries and
      // changed nothing.
      EXPECT_THAT(fs.calls, ElementsAre("ServiceActive meshagent", "Owner /usr/local/mesh_services/meshagent",
                                        "FileExists " + std::string(kMeshDropIn)));
    }
  }
}

TEST_F(MeshMachine, SecondPassAfterInstallChangesNothing) {
  ASSERT_FALSE(ensure(false));
  // Dropping the first pass's log leaves only the second pass's writes to check. The install
  // counter is not reset, so it must still read 1.
  fs.calls.clear();
  ASSERT_FALSE(ensure(false));
  EXPECT_EQ(installs, 1);
  EXPECT_THAT(fs.callsStartingWith("WriteFile"), IsEmpty());
}

TEST_F(MeshMachine, ServiceThatStaysDownFailsTheInstall) {
  // Everything before the last status query succeeds here, so the error must come from that query.
  fs.staysInactive.insert("meshagent");
  Error err = ensure(false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "meshagent service did not become active after install");
  EXPECT_TRUE(fs.files.contains(kMeshDropIn));  // what was done stays for the next run
}

TEST_F(MeshMachine, ErrorsStopTheInstallUnchanged) {
  struct Case {
    const char* failOn;
    const char* notCalled;  // a later call that must not happen
  } cases[] = {
      {"ServiceActive", "run "},
      {"Owner", "run "},
      {"Chown /usr/local/mesh_services/meshagent korvane", "FileExists"},
      {"WriteFile /etc/systemd/system/meshagent.service.d/override.conf 0644 root", "DaemonReload"},
      {"DaemonReload", "RestartService"},
      {"RestartService", "EnableService"},
      {"EnableService", "ServiceActive meshagent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failOn);
    sys::FakeSystem machine;
    fs = machine;
    fs.addUser("korvane", 1000);
    fs.services["meshagent"] = {true, true};
    // Root as owner makes the active agent count as not configured, so the unforced call goes on
    // to install and can reach the later failure points.
    fs.files[kMeshInstallDir] = {"", 0755, "root", "root", true};
    fs.failOn(c.failOn, "boom");
    Error err = ensure(false);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), "boom");
    // ServiceActive is asked first; only the calls after the failure count.
    auto from = std::find_if(fs.calls.begin(), fs.calls.end(),
                             [&](const std::string& call) { return call.starts_with(c.failOn); });
    // Without this check a failure string that matches no logged call would leave nothing to
    // search. The scan starts one past the failed call because some forbidden calls also occur
    // earlier: ServiceActive opens the run, and FileExists is asked for the drop-in before any
    // Chown.
    ASSERT_NE(from, fs.calls.end());
    EXPECT_TRUE(std::none_of(from + 1, fs.calls.end(),
                             [&](const std::string& call) { return call.starts_with(c.notCalled); }));
  }
}

TEST_F(MeshMachine, RunnerFailureIsReturnedAsIs) {
  Error boom = Error::New("meshagent -fullinstall: exit status 1");
  // This replacement creates no files and counts no runs; it only fails, so a Chown in the log
  // would mean the error was ignored.
  runner = [&](const std::string&) { return boom; };
  Error err = ensure(true);
  EXPECT_TRUE(err.same(boom));
  EXPECT_FALSE(fs.called("Chown"));
}

TEST_F(MeshMachine, SelfHealBlockIsAppendedOnce) {
  struct Case {
    const char* name;
    bool exists;
    std::string before;
    std::string after;
  } cases[] = {
      {"missing file", false, "", kBlock},
      {"empty file", true, "", kBlock},
      {"existing content", true, "alias ll='ls -l'\n", "alias ll='ls -l'\n" + kBlock},
      {"marker present", true, "x\n" + kBlock.substr(1), "x\n" + kBlock.substr(1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sys::FakeSystem machine;
    // Starting at 0600 makes the later 0644 check meaningful: a rewrite sets the mode instead of
    // keeping the old one.
    if (c.exists) machine.addFile(kBashrc, c.before, 0600, "korvane");
    ASSERT_FALSE(ensureHomeSelfHeal(machine, "korvane", "/home/korvane"));
    ASSERT_TRUE(machine.files.contains(kBashrc));
    EXPECT_EQ(machine.files[kBashrc].content, c.after);
    bool rewritten = machine.called("WriteFile");
    // Only the case with the marker has equal text before and after, so it is the one where no
    // write may happen.
    EXPECT_EQ(rewritten, c.before != c.after || !c.exists);
    if (rewritten) {
      EXPECT_EQ(machine.files[kBashrc].mode, 0644u);
      EXPECT_EQ(machine.files[kBashrc].owner, "korvane");
    }
  }
  EXPECT_EQ(kBlock.size(), 166u);
}

TEST_F(MeshMachine, UnreadableBashrcIsLeftAlone) {
  // The file must exist for the read to be attempted. Treating the failed read as empty content
  // would replace the account's own lines with the block alone.
  fs.addFile(kBashrc, "keep\n");
  fs.failOn("ReadFile", "reading /home/korvane/.bashrc: permission denied");
  Error err = ensureHomeSelfHeal(fs, "korvane", "/home/korvane");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("permission denied"));
  EXPECT_EQ(fs.files[kBashrc].content, "keep\n");
  EXPECT_FALSE(fs.called("WriteFile"));
}

}  // namespace
}  // namespace kdr::machine

#include "common/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/fake_tools.h"
#include "common/system/users.h"

namespace kdr::sys {
namespace {

using testing::FakeTools;
using ::testing::HasSubstr;
using ::testing::Not;
using Argv = std::vector<std::string>;

// Every tool an operation may start, as a recording stand-in that succeeds.
void addEveryTool(FakeTools& tools) {
  for (const char* name : {"apt-get", "setcap", "hostnamectl", "systemctl", "useradd", "usermod",
                           "chpasswd", "rustdesk", "install", "chown", "rm", "visudo"}) {
    tools.add(name, "exit 0");
  }
}

// One operation with the command line it must produce. The operation receives the system as a
// parameter, so the same entry can run against one built with a prefix and one built without.
struct OpCase {
  const char* name;
  std::function<Error(ExecSystem&)> op;
  Argv want;  // program and arguments as the tool sees them
  // Set for operations that start a program only when there is a prefix. Chown, for example, calls
  // chownPath inside the process when the prefix is empty, so no command line would be recorded.
  bool prefixOnly = false;
};

std::vector<OpCase> commandCases() {
  // Makes apt-get wait up to 60 seconds for a dpkg lock held by another process instead of failing
  // at once.
  const std::string lock = "DPkg::Lock::Timeout=60";
  // The order of arguments is part of the expectation. The account options are given as home,
  // shell, system, create home: {"/srv/x", "/bin/sh", true, true} must yield --system,
  // --create-home, --home-dir /srv/x, --shell /bin/sh and the name last, while an empty home or
  // shell drops its flag. Directory modes appear as four octal digits, so 0700 becomes "0700", and
  // an empty owner drops both -o and -g.
  return {
      {"apt update", [](ExecSystem& s) { return s.AptUpdate(); }, {"apt-get", "-o", lock, "update"}},
      {"apt install",
       [](ExecSystem& s) { return s.AptInstall({"smartmontools", "nvme-cli"}); },
       {"apt-get", "-o", lock, "install", "-y", "smartmontools", "nvme-cli"}},
      {"apt install nothing", [](ExecSystem& s) { return s.AptInstall({}); },
       {"apt-get", "-o", lock, "install", "-y"}},
      {"apt remove", [](ExecSystem& s) { return s.AptRemove({"gnome-initial-setup"}); },
       {"apt-get", "-o", lock, "remove", "--autoremove", "-y", "gnome-initial-setup"}},
      {"install deb",
       [](ExecSystem& s) { return s.InstallDeb("/home/korvane/packages/kdr-agent.deb"); },
       {"apt-get", "-o", lock, "install", "-y", "/home/korvane/packages/kdr-agent.deb"}},
      {"setcap", [](ExecSystem& s) { return s.SetCapabilities("/usr/sbin/smartctl", "cap_sys_rawio+ep"); },
       {"setcap", "cap_sys_rawio+ep", "/usr/sbin/smartctl"}},
      {"hostname", [](ExecSystem& s) { return s.SetHostname("kdr-0042"); },
       {"hostnamectl", "set-hostname", "kdr-0042"}},
      {"enable", [](ExecSystem& s) { return s.EnableService("telegraf"); },
       {"systemctl", "enable", "telegraf"}},
      {"start", [](ExecSystem& s) { return s.StartService("kdr-agent"); },
       {"systemctl", "start", "kdr-agent"}},
      {"restart", [](ExecSystem& s) { return s.RestartService("gdm3"); },
       {"systemctl", "restart", "gdm3"}},
      {"reload", [](ExecSystem& s) { return s.ReloadService("ssh"); },
       {"systemctl", "reload", "ssh"}},
      {"daemon-reload", [](ExecSystem& s) { return s.DaemonReload(); },
       {"systemctl", "daemon-reload"}},
      {"useradd customer",
       [](ExecSystem& s) { return s.CreateUser("customer", {"", "", false, true}); },
       {"useradd", "--create-home", "customer"}},
      {"useradd korvane",
       [](ExecSystem& s) { return s.CreateUser("korvane", {"/home/korvane", "/bin/bash", false, true}); },
       {"useradd", "--create-home", "--home-dir", "/home/korvane", "--shell", "/bin/bash", "korvane"}},
      {"useradd system", [](ExecSystem& s) { return s.CreateUser("kdr-svc", {"", "", true, false}); },
       {"useradd", "--system", "kdr-svc"}},
      {"useradd everything",
       [](ExecSystem& s) { return s.CreateUser("x", {"/srv/x", "/bin/sh", true, true}); },
       {"useradd", "--system", "--create-home", "--home-dir", "/srv/x", "--shell", "/bin/sh", "x"}},
      {"login shell", [](ExecSystem& s) { return s.SetLoginShell("customer", "/bin/bash"); },
       {"usermod", "-s", "/bin/bash", "customer"}},
      {"group", [](ExecSystem& s) { return s.AddUserToGroup("telegraf", "disk"); },
       {"usermod", "-aG", "disk", "telegraf"}},
      {"group helper", [](ExecSystem& s) { return EnsureUserInGroup(s, "korvane", "sudo"); },
       {"usermod", "-aG", "sudo", "korvane"}},
      {"rustdesk option",
       [](ExecSystem& s) { return s.SetRustdeskOption("verification-method", "use-permanent-password"); },
       {"rustdesk", "--option", "verification-method", "use-permanent-password"}},
      {"chown", [](ExecSystem& s) { return s.Chown("/home/korvane/x", "korvane"); },
       {"chown", "korvane:korvane", "/home/korvane/x"}, true},
      {"remove", [](ExecSystem& s) { return s.RemoveFile("/etc/x.conf"); },
       {"rm", "-f", "/etc/x.conf"}, true},
      {"mkdir", [](ExecSystem& s) { return s.Mkdir("/etc/ssh/sshd_config.d", 0755, "root"); },
       {"install", "-d", "-m", "0755", "-o", "root", "-g", "root", "/etc/ssh/sshd_config.d"}, true},
      {"mkdir without owner", [](ExecSystem& s) { return s.Mkdir("/opt/kdr", 0700, ""); },
       {"install", "-d", "-m", "0700", "/opt/kdr"}, true},
  };
}

TEST(ExecSystemCommands, ArgumentVectorsWithoutPrefix) {
  for (const auto& c : commandCases()) {
    if (c.prefixOnly) continue;
    // Created anew for every entry, so the recorded calls belong to this operation alone and the
    // count of one below holds.
    FakeTools tools;
    addEveryTool(tools);
    ExecSystem sys;
    Error err = c.op(sys);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    // Stops the test here when nothing was recorded, because the next line reads element 0.
    ASSERT_EQ(tools.calls().size(), 1u) << c.name;
    EXPECT_EQ(tools.calls()[0], c.want) << c.name;
  }
}

TEST(ExecSystemCommands, ArgumentVectorsThroughThePrefix) {
  for (const auto& c : commandCases()) {
    FakeTools tools;
    std::string elevate = tools.add("elevate", "exit 0");
    ExecSystem sys({elevate, "-n"});
    Error err = c.op(sys);
    EXPECT_FALSE(err) << c.name << ": " << err.message();
    ASSERT_EQ(tools.calls().size(), 1u) << c.name;
    // The variable is set by env behind the prefix program, so it reaches the tool even if that
    // program resets the environment. Restarting gdm3 must be recorded as elevate -n env
    // DEBIAN_FRONTEND=noninteractive systemctl restart gdm3.
    Argv want{"elevate", "-n", "env", "DEBIAN_FRONTEND=noninteractive"};
    want.insert(want.end(), c.want.begin(), c.want.end());
    EXPECT_EQ(tools.calls()[0], want) << c.name;
  }
}

TEST(ExecSystemCommands, QueriesNeverUseThePrefix) {
  FakeTools tools;
  std::string elevate = tools.add("elevate", "exit 0");
  tools.add("dpkg-query", "printf 'install ok installed'");
  tools.add("systemctl", "exit 0");
  // LoginShell splits at every colon and takes index 6. The empty comment field between the two
  // colons must count as a field, or the shell would end up at index 5.
  tools.add("getent", "echo 'korvane:x:1000:1000::/home/korvane:/bin/bash'");
  tools.add("rustdesk", "echo 123");
  ExecSystem sys({elevate});
  EXPECT_EQ(sys.PackageInstalled("sudo"), true);
  EXPECT_EQ(sys.ServiceActive("ssh"), true);
  EXPECT_EQ(sys.LoginShell("korvane"), "/bin/bash");
  EXPECT_EQ(sys.GetRustdeskID(), "123");
  // Comparing the whole list also fixes the order and rules out extra calls; a query sent through
  // the prefix would show up as "elevate".
  EXPECT_EQ(tools.calls(), (std::vector<Argv>{{"dpkg-query", "-W", "-f=${Status}", "sudo"},
                                              {"systemctl", "is-active", "--quiet", "ssh"},
                                              {"getent", "passwd", "korvane"},
                                              {"rustdesk", "--get-id"}}));
}

// Separates a unit that is not running, which is a valid answer of false, from a check that could
// not be made at all, which is an error.
TEST(ServiceActive, NonZeroStatusIsInactiveAndOnlyAMissingSystemctlFails) {
  struct Case {
    const char* name;
    const char* body;  // nullptr: no systemctl at all
    bool active;
    const char* err;
  };
  // Statuses 3 and 4 give the same answer, and text printed by the tool does not matter. In the
  // "killed" case the script kills its own shell through $$, so it ends by a signal with no exit
  // status of its own, and that too must read as inactive.
  const Case cases[] = {
      {"active", "exit 0", true, ""},
      {"inactive", "exit 3", false, ""},
      {"unknown unit", "echo 'Unit nosuch.service could not be found.'; exit 4", false, ""},
      {"killed", "kill -KILL $$", false, ""},
      {"no systemctl", nullptr, false,
       R"(checking service "ssh": exec: "systemctl": executable file not found in $PATH)"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    if (c.body) tools.add("systemctl", c.body);
    ExecSystem sys;
    auto r = sys.ServiceActive("ssh");
    // Looks at the first character: an empty string ends at once with a zero byte and selects the
    // success branch.
    if (*c.err) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
    } else {
      // The streamed text is evaluated only when the assertion fails, so error() is not read from
      // a result that holds a value.
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, c.active) << c.name;
    }
  }
}

TEST(MeshAgentInstall, RunsTheAgentInItsDirectory) {
  FakeTools tools;
  std::string agent = tools.add("meshagent", "pwd > \"${0%/*}/cwd\"");
  ExecSystem sys;
  ASSERT_FALSE(sys.RunMeshAgentInstall(agent, 1000));
  EXPECT_EQ(tools.calls(),
            (std::vector<Argv>{{"meshagent", "-fullinstall", "--copy-msh=1", "--setuid=1000"}}));
  EXPECT_EQ(testing::readText(tools.dir.file("cwd")), tools.dir.path + "\n");

  // The echoed line ends in a newline that the expected message lacks, so the output has to be
  // trimmed before it is appended.
  std::string failing = tools.add("badagent", "echo 'cannot install service'; exit 2");
  EXPECT_EQ(sys.RunMeshAgentInstall(failing, 1000).message(),
            failing + " -fullinstall --copy-msh=1 --setuid=1000: exit status 2: cannot install service");
}

// A zero exit status alone does not count as success; the output must also contain the confirming
// word.
TEST(RustdeskPassword, SuccessNeedsDoneInTheOutput) {
  const std::string password = "Sup3r-secret";
  struct Case {
    const char* name;
    std::string body;
    std::string err;  // empty: success
  };
  // The match is case-sensitive and may lie anywhere in the output: "xxDone!yy" passes, "done!"
  // does not. A nonzero status is reported in the general form with the status, not as a missing
  // confirmation.
  const Case cases[] = {
      {"done", "echo 'starting'; echo 'Done!'", ""},
      {"done inside a line without newline", "printf 'xxDone!yy'", ""},
      {"lower case only", "echo 'done!'",
       "rustdesk --password did not confirm success (no active desktop login session?): done!"},
      {"empty output", "exit 0",
       "rustdesk --password did not confirm success (no active desktop login session?): "},
      {"exit status 1", "echo 'no session for " + password + "'; exit 1",
       "rustdesk --password: exit status 1: no session for " + password},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    tools.add("rustdesk", c.body);
    ExecSystem sys;
    Error err = sys.SetRustdeskPassword(password);
    // A successful Error has an empty message, so one comparison covers both outcomes.
    EXPECT_EQ(err.message(), c.err) << c.name;
    EXPECT_EQ(tools.calls(), (std::vector<Argv>{{"rustdesk", "--password", password}})) << c.name;
  }
  // The message quotes the tool's own output; it adds the password nowhere else.
  FakeTools tools;
  // A silent failure: with no output to quote, a password in the message could only come from the
  // code that builds it.
  tools.add("rustdesk", "exit 1");
  ExecSystem sys;
  EXPECT_THAT(sys.SetRustdeskPassword(password).message(), Not(HasSubstr(password)));
}

TEST(RustdeskID, TrimmedOutputIsTheID) {
  struct Case {
    const char* name;
    const char* body;
    std::string id;
    std::string err;
  };
  // Empty output with status 0 is a success with an empty ID, so callers cannot take success to
  // mean that there is one. When the program is missing the message still ends in a colon and a
  // space, because the output after it is empty.
  const Case cases[] = {
      {"digits between line breaks", "printf '\\n123456789\\n'", "123456789", ""},
      {"empty", "exit 0", "", ""},
      {"failure", "echo 'not running'; exit 1", "", "rustdesk --get-id: exit status 1: not running"},
      {"missing", nullptr, "",
       R"(rustdesk --get-id: exec: "rustdesk": executable file not found in $PATH: )"},
  };
  for (const auto& c : cases) {
    FakeTools tools;
    if (c.body) tools.add("rustdesk", c.body);
    ExecSystem sys;
    auto id = sys.GetRustdeskID();
    if (c.err.empty()) {
      EXPECT_EQ(id, c.id) << c.name;
    } else {
      // Must hold before error() is read on the next line.
      ASSERT_FALSE(id.has_value()) << c.name;
      EXPECT_EQ(id.error().message(), c.err) << c.name;
    }
  }
}

TEST(ExecSystem, OperationsTheInstallerNeverCallsSayNotImplemented) {
  FakeTools tools;  // nothing may run
  auto sys = New();
  EXPECT_EQ(sys->DebServices("x.deb").error().message(), "DebServices: not implemented");
  EXPECT_EQ(sys->InstallDebAllowDowngrades("x.deb").message(),
            "InstallDebAllowDowngrades: not implemented");
  EXPECT_EQ(sys->RemoveUserFromGroup("u", "g").message(), "RemoveUserFromGroup: not implemented");
  EXPECT_EQ(sys->StopService("ssh").message(), "StopService: not implemented");
  EXPECT_EQ(sys->UserInGroup("u", "g").error().message(), "UserInGroup: not implemented");
  EXPECT_TRUE(tools.calls().empty());
}

}  // namespace
}  // namespace kdr::sys

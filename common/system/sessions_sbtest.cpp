// The processes and sudo of an account with the real kernel, sudo and setpriv, inside the
// sandbox: an administrator's processes keep their groups after the account has left them, and
// sudo answers by the groups of the process that asks.
#include "common/system/sessions.h"

#include <signal.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "common/base/text.h"
#include "common/system/sudoers.h"
#include "common/system/users.h"
#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::sh;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const bool insideSandbox = testing::requireSandbox();

// An administrator "sadmin" (sudo, adm) with a password, and a process of its that started
// while it was one: a session of its own that asked sudo once. Returns that process's ID.
long loggedInAdministrator() {
  sh("id sadmin >/dev/null 2>&1 || useradd --create-home --groups sudo,adm sadmin; "
     "usermod -aG sudo,adm sadmin; echo sadmin:old-pw | chpasswd; "
     "grep -q \"$(hostname)\" /etc/hosts || echo \"127.0.1.1 $(hostname)\" >>/etc/hosts");
  std::string pid = sh("setsid setpriv --reuid=sadmin --regid=sadmin --init-groups /bin/sh -c "
                       "'echo old-pw | sudo -S -p \"\" -v && exec sleep 600' </dev/null >/dev/null 2>&1 & p=$!; "
                       "for i in $(seq 100); do [ \"$(cat /proc/$p/comm)\" = sleep ] && break; sleep 0.1; done; echo $p");
  return std::stol(std::string(trimSpace(pid)));
}

const Process* find(const ProcessTable& t, long pid) {
  auto it = std::find_if(t.processes.begin(), t.processes.end(), [&](const Process& p) { return p.pid == pid; });
  return it == t.processes.end() ? nullptr : &*it;
}

TEST(SandboxSessions, AProcessKeepsTheGroupsTheAccountLeftAndIsEnded) {
  long pid = loggedInAdministrator();
  ASSERT_TRUE(std::filesystem::exists("/run/sudo/ts/sadmin"));
  sh("gpasswd -d sadmin sudo >/dev/null && gpasswd -d sadmin adm >/dev/null");
  ExecSystem sys;

  auto table = sys.Processes("sadmin");
  ASSERT_TRUE(table) << table.error().message();
  EXPECT_EQ(table->self, static_cast<long>(::getpid()));
  const Process* p = find(*table, pid);
  ASSERT_NE(p, nullptr);
  EXPECT_TRUE(p->ofUser);
  EXPECT_EQ(p->command, "sleep");
  EXPECT_THAT(adminGroupsHeld(*p), ElementsAre("sudo", "adm"));
  EXPECT_EQ(p->session, pid);  // setsid made it a session of its own
  // The test program and its ancestors are listed too, though none is the account's.
  const Process* self = find(*table, ::getpid());
  ASSERT_NE(self, nullptr);
  EXPECT_FALSE(self->ofUser);
  EXPECT_NE(find(*table, self->ppid), nullptr);

  // sudo answers a process by the groups it holds: one that still holds sudo is root with the
  // account's password.
  EXPECT_EQ(sh("setpriv --reuid=sadmin --regid=sadmin --groups=sudo,adm /bin/sh -c "
               "'echo old-pw | sudo -S -p \"\" id -u' 2>&1"),
            "0\n");

  // A signal for another account's process of that number is not sent.
  ASSERT_FALSE(sys.SignalProcess("root", pid, SIGKILL));
  EXPECT_EQ(::kill(static_cast<pid_t>(pid), 0), 0);

  auto ended = EndAdminProcesses(sys, "sadmin");
  ASSERT_TRUE(ended) << ended.error().message();
  ASSERT_EQ(ended->ended.size(), 1u);
  EXPECT_EQ(ended->ended[0].pid, pid);
  EXPECT_THAT(ended->kept, IsEmpty());
  EXPECT_EQ(find(*sys.Processes("sadmin"), pid), nullptr);
  // loginctl was asked first; the sandbox has no logind.
  EXPECT_THAT(testing::stubLog(), HasSubstr("loginctl terminate-user sadmin\n"));

  ASSERT_FALSE(sys.DropSudoTimestamps("sadmin"));
  EXPECT_FALSE(std::filesystem::exists("/run/sudo/ts/sadmin"));
}

TEST(SandboxSessions, TheDenialWinsOverEveryRuleReadBeforeIt) {
  sh("id sadmin >/dev/null 2>&1 || useradd --create-home sadmin; groupadd -f opsgroup; usermod -aG opsgroup sadmin; "
     "printf 'sadmin ALL=(ALL) NOPASSWD:ALL\\n' >/etc/sudoers.d/90-cloud-init-users; "
     "printf '%%opsgroup ALL=(ALL:ALL) ALL\\n' >/etc/sudoers.d/ops; "
     "chmod 0440 /etc/sudoers.d/90-cloud-init-users /etc/sudoers.d/ops");
  ExecSystem sys;
  auto grants = sys.SudoGrants("sadmin");
  ASSERT_TRUE(grants) << grants.error().message();
  EXPECT_THAT(*grants, Contains("(ALL) NOPASSWD: ALL"));

  auto denial = DenySudo(sys, "sadmin");
  ASSERT_TRUE(denial) << denial.error().message();
  EXPECT_TRUE(denial->read);
  EXPECT_EQ(denial->overridden.size(), 2u);
  sh("visudo -c >/dev/null");
  EXPECT_THAT(sys.SudoGrants("sadmin").value(), IsEmpty());
  EXPECT_FALSE(ConfirmNoSudo(sys, "sadmin", *denial));
  for (const char* groups : {"--init-groups", "--groups=sudo,opsgroup"}) {
    std::string said = sh(std::string("setpriv --reuid=sadmin --regid=sadmin ") + groups +
                          " sudo -n true 2>&1 && echo GRANTED || true");
    EXPECT_THAT(said, ::testing::Not(HasSubstr("GRANTED"))) << groups;
  }

  // A file read after the denial decides again; sudo says so, and the error names it.
  sh("printf 'sadmin ALL=(root) NOPASSWD: /usr/bin/id\\n' >/etc/sudoers.d/zzz-late; chmod 0440 /etc/sudoers.d/zzz-late");
  denial = DenySudo(sys, "sadmin");
  ASSERT_TRUE(denial);
  EXPECT_THAT(sys.SudoGrants("sadmin").value(), ElementsAre("(root) NOPASSWD: /usr/bin/id"));
  EXPECT_THAT(ConfirmNoSudo(sys, "sadmin", *denial).message(),
              HasSubstr("/etc/sudoers.d/zzz-late grants 'sadmin' \"sadmin ALL=(root) NOPASSWD: /usr/bin/id\""));
  sh("rm -f /etc/sudoers.d/zzz-late /etc/sudoers.d/ops /etc/sudoers.d/90-cloud-init-users "
     "/etc/sudoers.d/zz-kdr-deny-sadmin");
}

}  // namespace
}  // namespace kdr::sys

// `kdr-install run-step NAME` for real: every manual step run twice on the sandbox's copy of
// the machine, checking the files, modes and owners it leaves and that the second run leaves
// the same bytes. These tests create accounts and write below /etc and /home: they refuse to
// start anywhere but inside scripts/sandbox.
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <shadow.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/base/text.h"
#include "tests/support/installer_run.h"
#include "tests/support/lock_holder.h"
#include "tests/support/sandbox.h"

extern char** environ;

namespace kdr::orchestrator {
namespace {

namespace stdfs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

const bool insideSandbox = sys::testing::requireSandbox();

std::string readFile(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const stdfs::path& p, const std::string& content) {
  stdfs::create_directories(p.parent_path());
  stdfs::remove(p);
  std::ofstream(p, std::ios::binary) << content;
}

std::string stubState() {
  const char* s = std::getenv("KDR_SANDBOX_STATE");
  return s && *s ? s : "/var/lib/kdr-sandbox";
}

std::string stubLog() {
  const char* s = std::getenv("KDR_SANDBOX_LOG");
  return s && *s ? s : "/var/log/kdr-sandbox/calls.log";
}

using Outcome = sys::testing::InstallerRun;

// Runs the installer with `args`, extra environment entries ("NAME=value") in place of those
// of the same name.
Outcome runInstaller(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
  std::vector<std::string> command = {KDR_INSTALL_EXE};
  command.insert(command.end(), args.begin(), args.end());
  return sys::testing::runInstallerProcess(command, extraEnv);
}

struct Node {
  bool exists = false;
  std::string content;
  unsigned mode = 0;
  std::string owner, group;
  bool operator==(const Node&) const = default;
};

std::string userName(uid_t uid) {
  passwd* pw = getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

std::string groupName(gid_t gid) {
  group* gr = getgrgid(gid);
  return gr ? gr->gr_name : std::to_string(gid);
}

Node node(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  Node n{true, S_ISREG(st.st_mode) ? readFile(path) : "", st.st_mode & 07777u, userName(st.st_uid),
         groupName(st.st_gid)};
  if (S_ISDIR(st.st_mode)) n.content = "<dir>";
  if (S_ISLNK(st.st_mode)) n.content = "<link>";
  return n;
}

std::map<std::string, Node> snapshot(const std::vector<std::string>& paths) {
  std::map<std::string, Node> m;
  for (const auto& p : paths) m[p] = node(p);
  return m;
}

std::string golden(const std::string& name) { return readFile("../machine/testdata/" + name); }

// Whether `password` opens the account's shadow entry.
bool passwordMatches(const std::string& user, const std::string& password) {
  spwd* sp = getspnam(user.c_str());
  if (!sp || sp->sp_pwdp[0] != '$') return false;
  std::string hash = sp->sp_pwdp;
  std::vector<std::string> args = {"/usr/bin/python3", "-W", "ignore", "-c",
                                   "import crypt, sys; sys.exit(crypt.crypt(sys.argv[2], sys.argv[1]) != sys.argv[1])",
                                   hash, password};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
  int ws = 0;
  waitpid(pid, &ws, 0);
  return WIFEXITED(ws) && WEXITSTATUS(ws) == 0;
}

// The sandbox's machine made to look like the supported Ubuntu release.
class RunStep : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    writeFile("/etc/os-release", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"24.04\"\n");
  }

  // Runs the step twice; both runs must succeed and leave `paths` the same.
  std::map<std::string, Node> runTwice(const std::string& name, const std::vector<std::string>& paths,
                                       const std::vector<std::string>& env = {}) {
    Outcome first = runInstaller({"run-step", name}, env);
    EXPECT_EQ(first.status, 0) << first.output;
    auto after = snapshot(paths);
    Outcome second = runInstaller({"run-step", name}, env);
    EXPECT_EQ(second.status, 0) << second.output;
    EXPECT_EQ(snapshot(paths), after) << name << ": the second run changed something";
    firstOutput = first.output;
    if (::testing::Test::HasFailure()) std::cerr << first.output;
    return after;
  }

  void expectFile(const std::map<std::string, Node>& s, const std::string& path, const std::string& content,
                  unsigned mode, const std::string& owner) {
    ASSERT_TRUE(s.contains(path)) << path;
    const Node& n = s.at(path);
    EXPECT_TRUE(n.exists) << path;
    EXPECT_EQ(n.content, content) << path;
    EXPECT_EQ(n.mode, mode) << path;
    EXPECT_EQ(n.owner, owner) << path;
  }

  std::string firstOutput;
};

TEST_F(RunStep, DisableWelcomeScreenRemovesThePackageOnce) {
  writeFile(stubState() + "/packages/gnome-initial-setup", "installed\n");
  runTwice("disable-welcome-screen", {});
  EXPECT_NE(readFile(stubState() + "/packages/gnome-initial-setup"), "installed\n");
  std::istringstream log(readFile(stubLog()));
  std::vector<std::string> removals;
  for (std::string line; std::getline(log, line);) {
    if (line.starts_with("apt-get ") && line.find("gnome-initial-setup") != std::string::npos) {
      removals.push_back(line);
    }
  }
  ASSERT_EQ(removals.size(), 1u) << "the second run must find nothing to remove";
  EXPECT_THAT(removals[0], HasSubstr("remove"));
  EXPECT_THAT(firstOutput, HasSubstr("\u2192 Removing the GNOME first-login welcome\u2026 done"));
}

TEST_F(RunStep, DisableUpgradePromptRewritesThePromptLine) {
  writeFile("/etc/update-manager/release-upgrades", "# keep me\n[DEFAULT]\n  Prompt=lts\n");
  auto s = runTwice("disable-upgrade-prompt", {"/etc/update-manager", "/etc/update-manager/release-upgrades"});
  expectFile(s, "/etc/update-manager/release-upgrades", "# keep me\n[DEFAULT]\nPrompt=never\n", 0644, "root");
  expectFile(s, "/etc/update-manager", "<dir>", 0755, "root");
  EXPECT_THAT(firstOutput, HasSubstr("kdr-install v"));
  EXPECT_THAT(firstOutput, HasSubstr("\u2192 Disabling Ubuntu release-upgrade prompt\u2026 done"));
}

TEST_F(RunStep, KioskAutostartStepsCreateTheAccountAndItsEntries) {
  struct Case {
    const char* step;
    const char* file;
  };
  for (const Case& c : {Case{"disable-screen-lock", "kdr-no-screen-lock.desktop"},
                        Case{"disable-update-notifier", "update-notifier.desktop"}}) {
    std::string entry = std::string("/home/customer/.config/autostart/") + c.file;
    auto s = runTwice(c.step, {"/home/customer/.config", "/home/customer/.config/autostart", entry});
    ASSERT_NE(getpwnam("customer"), nullptr) << c.step;
    expectFile(s, "/home/customer/.config", "<dir>", 0755, "customer");
    expectFile(s, "/home/customer/.config/autostart", "<dir>", 0755, "customer");
    expectFile(s, entry, golden(c.file), 0644, "customer");
  }
}

TEST_F(RunStep, FirefoxStartupTabsInstallsFirefoxAndWritesThePolicy) {
  stdfs::remove(stubState() + "/packages/firefox");
  auto s = runTwice("disable-firefox-startup-tabs",
                    {"/etc/firefox/policies", "/etc/firefox/policies/policies.json"});
  EXPECT_EQ(readFile(stubState() + "/packages/firefox"), "installed\n");
  expectFile(s, "/etc/firefox/policies/policies.json", golden("policies.json"), 0644, "root");
  expectFile(s, "/etc/firefox/policies", "<dir>", 0755, "root");
  EXPECT_EQ(s["/etc/firefox/policies/policies.json"].content.size(), 515u);
}

TEST_F(RunStep, ConfigureKioskAccountWithConfiguredPassword) {
  std::vector<std::string> paths = {"/etc/ssh/sshd_config.d/10-kdr.conf",
                                    "/etc/gdm3/custom.conf",
                                    "/home/customer/kdr-app-waiting.html",
                                    "/home/customer/.config/autostart/kdr-kiosk.desktop"};
  auto s = runTwice("configure-kiosk-account", paths, {"KDR_KIOSK_PASSWORD=lab-kiosk-7"});
  passwd* pw = getpwnam("customer");
  ASSERT_NE(pw, nullptr);
  EXPECT_STREQ(pw->pw_dir, "/home/customer");
  EXPECT_TRUE(passwordMatches("customer", "lab-kiosk-7"));
  EXPECT_FALSE(passwordMatches("customer", "brisk-harbour"));
  EXPECT_THAT(firstOutput, Not(HasSubstr("lab-kiosk-7")));
  EXPECT_THAT(readFile(stubLog()), Not(HasSubstr("lab-kiosk-7")));

  expectFile(s, "/etc/ssh/sshd_config.d/10-kdr.conf", "DenyUsers customer\n", 0644, "root");
  expectFile(s, "/etc/gdm3/custom.conf", golden("gdm-custom.conf"), 0644, "root");
  expectFile(s, "/home/customer/.config/autostart/kdr-kiosk.desktop", golden("kdr-kiosk.desktop"), 0644,
             "customer");
  const Node& page = s["/home/customer/kdr-app-waiting.html"];
  EXPECT_EQ(page.mode, 0644u);
  EXPECT_EQ(page.owner, "customer");
  EXPECT_THAT(page.content, HasSubstr("src=\"data:image/jpeg;base64,/9j/"));
  EXPECT_THAT(page.content, Not(HasSubstr("{{LOGO_BASE64}}")));
  for (const char* label : {"Ensuring kiosk user 'customer'", "Denying SSH access for 'customer'",
                            "Configuring kiosk auto-login", "Writing kiosk waiting page",
                            "Configuring kiosk startup item for 'customer'"}) {
    EXPECT_THAT(firstOutput, HasSubstr(std::string("\u2192 ") + label + "\u2026 done"));
  }

  // Without the setting the default password is set again.
  Outcome again = runInstaller({"run-step", "configure-kiosk-account"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_TRUE(passwordMatches("customer", "brisk-harbour"));
}

// Another package manager holds dpkg's frontend lock for two seconds: the step says whom it
// waits for, on the console and in the run log, and goes on once the lock is free. The wait
// comes before dpkg's journal is looked at, ahead of the step's own line.
TEST_F(RunStep, WaitsForAnotherPackageManagerNamingIt) {
  writeFile(stubState() + "/packages/gnome-initial-setup", "installed\n");
  sys::testing::LockHolderProcess holder("/var/lib/dpkg/lock-frontend", "unattended-upgr", std::chrono::seconds(2));
  const std::string log = "/tmp/kdr-lock-wait.log";
  Outcome o = runInstaller({"run-step", "disable-welcome-screen"}, {"KDR_INSTALL_LOG=" + log});
  EXPECT_EQ(o.status, 0) << o.output;
  std::string what = "another package manager to finish (unattended-upgr, pid " + std::to_string(holder.pid()) + ")";
  // Durations vary from run to run, the architecture from tree to tree.
  std::string shown = std::regex_replace(o.output, std::regex(R"(\(\d+\.\ds\)|\b\d+s\b)"), "T");
  shown = std::regex_replace(shown, std::regex("Architecture: \\w+"), "Architecture: A");
  EXPECT_THAT(shown, HasSubstr("Architecture: A\n"
                               "  waiting for " + what + "\u2026\n"
                               "  waited T for " + what + "\n"
                               "\u2192 Removing the GNOME first-login welcome\u2026 done T\n"));
  std::string logged = readFile(log);
  EXPECT_THAT(logged, HasSubstr("Z   waiting for " + what + "\u2026\n"));
  EXPECT_THAT(logged, HasSubstr("$ apt-get -o DPkg::Lock::Timeout=60 remove --autoremove -y gnome-initial-setup\n"));
  EXPECT_LT(logged.find("waited "), logged.find("$ apt-get"));
}

// dpkg was killed while it configured a package: the step completes it first, as a step of its
// own; a completion that fails ends the run with dpkg's output.
TEST_F(RunStep, CompletesAnInterruptedDpkgFirst) {
  writeFile(stubState() + "/packages/gnome-initial-setup", "installed\n");
  sys::testing::interruptDpkg();
  Outcome o = runInstaller({"run-step", "disable-welcome-screen"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_THAT(o.output, HasSubstr("\u2192 Completing an interrupted package installation (dpkg --configure -a)\u2026 done"));
  EXPECT_THAT(o.output, HasSubstr("\u2192 Removing the GNOME first-login welcome\u2026 done"));
  EXPECT_EQ(readFile(sys::testing::interruptedConfigured), "configured\n");
  EXPECT_EQ(readFile(stubState() + "/packages/gnome-initial-setup"), "config-files\n");

  sys::testing::interruptDpkg();
  writeFile(sys::testing::interruptedFails, "");
  writeFile(stubState() + "/packages/gnome-initial-setup", "installed\n");
  Outcome failed = runInstaller({"run-step", "disable-welcome-screen"});
  stdfs::remove(sys::testing::interruptedFails);
  EXPECT_EQ(failed.status, 1);
  EXPECT_THAT(failed.output,
              HasSubstr("\u2192 Completing an interrupted package installation (dpkg --configure -a)\u2026 failed"));
  EXPECT_THAT(failed.output, HasSubstr("kdr-install: dpkg --force-confdef --force-confold --configure -a: exit status 1: "));
  EXPECT_THAT(failed.output, HasSubstr("kdr-interrupted: configuration failed as told"));
  EXPECT_THAT(failed.output, Not(HasSubstr("Removing the GNOME")));
  sys::testing::sh("dpkg --configure -a >/dev/null; dpkg --purge kdr-interrupted >/dev/null");
}

// Right after a power cut the system's own updates hold the package locks while dpkg's journal
// still holds the cut installation: the step waits for them as for any package operation, then
// completes dpkg's work and installs.
TEST_F(RunStep, CompletesAnInterruptedDpkgOnceTheLocksAreFree) {
  stdfs::remove(stubState() + "/packages/firefox");
  sys::testing::interruptDpkg();
  sys::testing::LockHolderProcess holder("/var/lib/dpkg/lock-frontend", "unattended-upgr", std::chrono::seconds(3));
  Outcome o = runInstaller({"run-step", "disable-firefox-startup-tabs"});
  EXPECT_EQ(o.status, 0) << o.output;
  std::string what = "another package manager to finish (unattended-upgr, pid " + std::to_string(holder.pid()) + ")";
  std::string shown = std::regex_replace(o.output, std::regex(R"(\(\d+\.\ds\)|\b\d+s\b)"), "T");
  EXPECT_THAT(shown, HasSubstr("  waiting for " + what + "\u2026\n"
                               "  waited T for " + what + "\n"
                               "\u2192 Completing an interrupted package installation (dpkg --configure -a)\u2026 done T\n"
                               "\u2192 Suppressing Firefox startup/messaging tabs\u2026 done T\n"));
  EXPECT_EQ(readFile(sys::testing::interruptedConfigured), "configured\n");
  EXPECT_EQ(readFile(stubState() + "/packages/firefox"), "installed\n");
  sys::testing::sh("dpkg --purge kdr-interrupted >/dev/null");
}

// A power cut while apt wrote its lists left one empty or cut part-way beside its intact
// InRelease: the step removes it before its first package operation, so that the refresh
// fetches it again, names it, and installs.
TEST_F(RunStep, RepairsPackageListsACutLeftBroken) {
  struct Cut {
    const char* name;
    const char* command;
    const char* reason;
  };
  for (const Cut& c : {Cut{"empty", "truncate -s 0", "empty, where its InRelease says "},
                       Cut{"part-way", "truncate -s 4096", "cut short: 4096 of the "}}) {
    SCOPED_TRACE(c.name);
    stdfs::remove(stubState() + "/packages/firefox");
    // Cut part-way, the list ends before the stanza of firefox.
    const std::string list = sys::testing::publishAptLists({"thunderbird", "libreoffice", "firefox"});
    const std::string whole = readFile(list);
    sys::testing::sh(std::string(c.command) + " " + list);
    Outcome o = runInstaller({"run-step", "disable-firefox-startup-tabs"});
    EXPECT_EQ(o.status, 0) << o.output;
    EXPECT_THAT(o.output, HasSubstr("\n  Package list " + list + " was broken (" + c.reason));
    EXPECT_THAT(o.output, HasSubstr("); removed it, so that apt fetches it again.\n"));
    EXPECT_EQ(readFile(list), whole);
    EXPECT_EQ(readFile(stubState() + "/packages/firefox"), "installed\n");
    sys::testing::withdrawAptLists();
  }
}

// The release-upgrade file as a link root made is read through it and replaced by a file of
// the installer's, as before; so is one larger than the careful reader's bound.
TEST_F(RunStep, TheReleaseUpgradeFileAsALinkIsReplaced) {
  writeFile("/srv/release-upgrades", "[DEFAULT]\nPrompt=normal\n");
  stdfs::create_directories("/etc/update-manager");
  stdfs::remove("/etc/update-manager/release-upgrades");
  stdfs::create_symlink("/srv/release-upgrades", "/etc/update-manager/release-upgrades");
  Outcome o = runInstaller({"run-step", "disable-upgrade-prompt"});
  EXPECT_EQ(o.status, 0) << o.output;
  Node n = node("/etc/update-manager/release-upgrades");
  EXPECT_EQ(n.content, "[DEFAULT]\nPrompt=never\n");
  EXPECT_EQ(n.mode, 0644u);
  EXPECT_EQ(readFile("/srv/release-upgrades"), "[DEFAULT]\nPrompt=normal\n");

  writeFile("/etc/update-manager/release-upgrades", "[DEFAULT]\nPrompt=lts\n" + std::string(2 << 20, '#') + "\n");
  o = runInstaller({"run-step", "disable-upgrade-prompt"});
  EXPECT_EQ(o.status, 0) << o.output;
  EXPECT_EQ(readFile("/etc/update-manager/release-upgrades").substr(0, 24), "[DEFAULT]\nPrompt=never\n#");
}

// The installer's denial of sudo to customer, which one test leaves for the next.
const std::string denial = "/etc/sudoers.d/zz-kdr-deny-customer";

// The management account as a full run leaves it: an administrator through its own sudo rule.
void managementAccount() {
  sys::testing::sh("id korvane >/dev/null 2>&1 || useradd --create-home korvane; "
                   "echo 'korvane ALL=(ALL) NOPASSWD: ALL' >/etc/sudoers.d/korvane; chmod 0440 /etc/sudoers.d/korvane");
}

// Where nobody but customer administers the machine (never enrolled), the step refuses to take
// its rights, and changes nothing.
TEST_F(RunStep, KeepsTheOnlyAdministrator) {
  ASSERT_EQ(std::system(("userdel -r customer >/dev/null 2>&1; rm -f /etc/sudoers.d/korvane " + denial +
                         "; useradd --create-home --groups sudo customer")
                            .c_str()),
            0);
  Outcome o = runInstaller({"run-step", "configure-kiosk-account"});
  EXPECT_EQ(o.status, 1) << o.output;
  EXPECT_THAT(o.output, HasSubstr("kdr-install: 'customer' administers this machine and 'korvane' does not"));
  EXPECT_EQ(sys::testing::sh("id -nG customer"), "customer sudo\n");
  EXPECT_FALSE(stdfs::exists(denial));
}

// The machine's first account, an administrator, happens to be named customer, as a cloud
// image made it (a sudo rule of its own), and it is logged in: a session that asked sudo once
// and goes on running. The kiosk step takes every right from it before giving it the published
// password: the groups, sudo (without touching the cloud image's file), the session, sudo's
// cached credential.
TEST_F(RunStep, AnAdministratorNamedCustomerLosesItsRightsBeforeItsPassword) {
  const std::string cloudRule = "# Created by cloud-init\ncustomer ALL=(ALL) NOPASSWD:ALL\n";
  ASSERT_EQ(std::system(("userdel -r customer >/dev/null 2>&1; rm -f " + denial +
                         "; groupadd -f lpadmin && useradd --create-home --groups sudo,adm,lpadmin,audio customer && "
                         "echo customer:old-kiosk-pw | chpasswd")
                            .c_str()),
            0);
  managementAccount();
  writeFile("/etc/sudoers.d/90-cloud-init-users", cloudRule);
  stdfs::permissions("/etc/sudoers.d/90-cloud-init-users", stdfs::perms::owner_read | stdfs::perms::group_read);
  sys::testing::sh("setsid setpriv --reuid=customer --regid=customer --init-groups /bin/sh -c "
                   "'echo old-kiosk-pw | sudo -S -p \"\" -v && exec sleep 600' </dev/null >/dev/null 2>&1 & p=$!; "
                   "for i in $(seq 100); do [ \"$(cat /proc/$p/comm)\" = sleep ] && exit 0; sleep 0.1; done; exit 1");
  ASSERT_TRUE(stdfs::exists("/run/sudo/ts/customer"));
  ASSERT_THAT(sys::testing::sh("sudo -n -l -U customer 2>/dev/null"), HasSubstr("(ALL : ALL) ALL"));

  Outcome o = runInstaller({"run-step", "configure-kiosk-account"});
  EXPECT_EQ(o.status, 0) << o.output;
  std::string shown = std::regex_replace(o.output, std::regex(R"(\(\d+\.\ds\)|pid \d+)"), "T");
  EXPECT_THAT(shown, HasSubstr("\u2192 Ensuring kiosk user 'customer'\u2026 done T\n"
                               "  Removed 'customer' from the groups sudo, adm and lpadmin: the kiosk account must not "
                               "administer this machine.\n"
                               "  /etc/sudoers.d/90-cloud-init-users grants 'customer' \"customer ALL=(ALL) NOPASSWD:ALL\"; "
                               "denied by /etc/sudoers.d/zz-kdr-deny-customer.\n"
                               "  Ended 1 process of 'customer' that still held the groups sudo, adm and lpadmin: sleep (T).\n"));
  EXPECT_EQ(sys::testing::sh("id -nG customer"), "customer audio\n");
  EXPECT_TRUE(passwordMatches("customer", "brisk-harbour"));
  EXPECT_EQ(readFile("/etc/sudoers.d/90-cloud-init-users"), cloudRule);
  EXPECT_FALSE(stdfs::exists("/run/sudo/ts/customer"));
  // No process of customer's is left, and sudo refuses it, with the password now known, whatever
  // groups the process asking holds.
  EXPECT_EQ(std::system("pgrep -u customer >/dev/null"), 256);
  for (const char* groups : {"--init-groups", "--groups=sudo,adm,lpadmin"}) {
    auto r = sys::runProcess("setpriv", {"--reuid=customer", "--regid=customer", groups, "/bin/sh", "-c",
                                         "echo brisk-harbour | sudo -S -p '' id -u"});
    EXPECT_TRUE(r.err) << groups << ": " << r.output;
    EXPECT_THAT(r.output, HasSubstr("Sorry, user customer is not allowed to execute '/usr/bin/id -u' as root")) << groups;
  }

  Outcome again = runInstaller({"run-step", "configure-kiosk-account"});
  EXPECT_EQ(again.status, 0) << again.output;
  EXPECT_THAT(again.output, Not(HasSubstr("Removed")));
  EXPECT_THAT(again.output, Not(HasSubstr("Ended")));
  EXPECT_THAT(again.output, HasSubstr("  /etc/sudoers.d/90-cloud-init-users grants 'customer'"));
  sys::testing::sh("rm -f /etc/sudoers.d/90-cloud-init-users");
}

// Started from a terminal of customer's own session, the step ends customer's other sessions,
// keeps its own, and says to restart; sudo refuses that session already.
TEST_F(RunStep, FromTheKioskAccountsOwnSessionItSaysToRestart) {
  ASSERT_EQ(std::system(("userdel -r customer >/dev/null 2>&1; rm -f " + denial +
                         "; useradd --create-home --groups sudo,adm customer && echo customer:old-kiosk-pw | chpasswd")
                            .c_str()),
            0);
  managementAccount();
  writeFile("/etc/sudoers.d/90-cloud-init-users", "customer ALL=(ALL) NOPASSWD:ALL\n");
  stdfs::permissions("/etc/sudoers.d/90-cloud-init-users", stdfs::perms::owner_read | stdfs::perms::group_read);
  sys::testing::sh("setsid setpriv --reuid=customer --regid=customer --init-groups sleep 600 </dev/null >/dev/null 2>&1 &");
  // The terminal's shell, in a session of its own, leaves a job behind and asks sudo for the
  // installer; once the installer is done it asks sudo once more, with the password now known.
  // (sudo itself holds root's groups while the installer runs.)
  const std::string script = std::string("sleep 600 </dev/null >/dev/null 2>&1 & echo $! >/tmp/kdr-own-job; sudo -n ") +
                             KDR_INSTALL_EXE + " run-step configure-kiosk-account; echo \"installer: $?\"; "
                             "echo brisk-harbour | sudo -S -p '' true 2>&1; echo \"sudo afterwards: $?\"";
  auto r = sys::runProcess("setsid", {"--wait", "setpriv", "--reuid=customer", "--regid=customer", "--init-groups",
                                       "/bin/sh", "-c", script});
  std::string shown = std::regex_replace(r.output, std::regex(R"(\(\d+\.\ds\)|pid \d+)"), "T");
  EXPECT_THAT(shown, HasSubstr("  Ended 1 process of 'customer' that still held the groups sudo and adm: sleep (T).\n"));
  EXPECT_THAT(shown, HasSubstr("\u2192 Configuring kiosk startup item for 'customer'\u2026 done T\n"
                               "kdr-install was started from a session of 'customer' whose programs still hold the "
                               "groups sudo and adm: sh (T) and sleep (T). They keep these administrator rights "
                               "until the session ends, though sudo refuses them already.\n"
                               "Restart the machine now: the restart ends that session and starts the kiosk.\n"
                               "installer: 0\n"));
  EXPECT_THAT(r.output, HasSubstr("is not allowed to execute '/usr/bin/true' as root"));
  EXPECT_THAT(r.output, HasSubstr("sudo afterwards: 1"));
  // The job of that session runs on, holding the groups, until the restart.
  std::string job(trimSpace(readFile("/tmp/kdr-own-job")));
  group* sudoGroup = getgrnam("sudo");
  ASSERT_NE(sudoGroup, nullptr);
  std::istringstream status(readFile("/proc/" + job + "/status"));
  std::vector<std::string> held;
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("Groups:")) continue;
    std::istringstream gids(line.substr(7));
    for (std::string g; gids >> g;) held.push_back(g);
  }
  EXPECT_THAT(held, ::testing::Contains(std::to_string(sudoGroup->gr_gid)));
  sys::testing::sh("kill " + job + "; rm -f /etc/sudoers.d/90-cloud-init-users /tmp/kdr-own-job");
}

TEST_F(RunStep, FailingRoutineEndsWithItsErrorAndStatusOne) {
  writeFile(stubState() + "/fail", "apt-get install firefox\n");
  stdfs::remove(stubState() + "/packages/firefox");
  Outcome o = runInstaller({"run-step", "disable-firefox-startup-tabs"});
  stdfs::remove(stubState() + "/fail");
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.output, HasSubstr("kdr-install: apt-get"));
  EXPECT_THAT(o.output, Not(HasSubstr("Suppressing Firefox")));
}

}  // namespace
}  // namespace kdr::orchestrator

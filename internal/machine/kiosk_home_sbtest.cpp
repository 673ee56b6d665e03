// The kiosk home against its own account: links planted in ~/.config, and links swapped in
// while the routines run, must never let root's writes land outside the home. These tests
// create an account and write below /etc and /home: they refuse to start outside
// scripts/sandbox, before any test runs.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "common/system/files.h"
#include "tests/support/sandbox.h"
#include "common/system/users.h"
#include "common/system/walk.h"
#include "internal/machine/autostart.h"
#include "internal/machine/kioskbrowser.h"
#include "internal/machine/screenlock.h"
#include "internal/machine/updatenotifier.h"
#include "internal/machine/waitingpage.h"

namespace kdr::machine {
namespace {

const bool insideSandbox = sys::testing::requireSandbox();

using sys::testing::readText;
using sys::testing::sh;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::string home = "/home/customer";
const std::string config = home + "/.config";
const std::string autostart = config + "/autostart";

// Type, mode, owner and content (or link target) of every entry below `root`.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    const std::string path = it->path();
    if (path.starts_with(home + "/") || path == home) {
      it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::string entry = fmt::format("{:o} {}:{}", st.st_mode, st.st_uid, st.st_gid);
    if (S_ISLNK(st.st_mode)) entry += " -> " + fs::read_symlink(path).string();
    if (S_ISREG(st.st_mode)) entry += " " + readText(path);
    out[path] = entry;
  }
  return out;
}

// The paths whose entry differs between two snapshots, or that only one of them has.
std::vector<std::string> changed(const std::map<std::string, std::string>& before,
                                 const std::map<std::string, std::string>& after) {
  std::vector<std::string> out;
  for (const auto& [path, entry] : before) {
    auto it = after.find(path);
    if (it == after.end() || it->second != entry) out.push_back(path);
  }
  for (const auto& [path, entry] : after) {
    if (!before.contains(path)) out.push_back(path);
  }
  return out;
}

// One routine that acts below ~/.config, as the setup stage runs it, or an operation there.
struct Routine {
  const char* label;
  std::function<Error()> run;
};

class KioskHome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sh("id customer >/dev/null 2>&1 || useradd --create-home customer");
    // Root's own autostart directory, with an entry a followed removal would delete.
    sh("mkdir -p /etc/xdg/autostart && echo root-entry >/etc/xdg/autostart/kdr-kiosk.desktop");
  }
  void SetUp() override {
    sh("rm -rf " + config + " " + home + "/.config-swap && mkdir -p " + autostart + " && chown -R customer: " +
       config);
  }
  // Puts a link owned by the kiosk account at `at`.
  static void plant(const std::string& at, const std::string& target) {
    sh("rm -rf " + at + " && ln -s " + target + " " + at + " && chown -h customer: " + at);
  }

  sys::ExecSystem sys;
  const std::vector<Routine> routines{
      {"kiosk autostart", [&] { return EnsureKioskAutostart(sys, "customer"); }},
      {"no screen lock", [&] { return EnsureNoScreenLock(sys, "customer"); }},
      {"no update notifier", [&] { return EnsureNoUpdateNotifierPopup(sys, "customer"); }},
      {"kiosk lockdown", [&] { return EnsureKioskLockdown(sys, "customer"); }},
      {"mkdir", [&] { return sys.Mkdir(autostart, 0755, "customer"); }},
      {"write", [&] { return sys.WriteFile(autostart + "/extra.desktop", "[Desktop Entry]\n", 0644, "customer"); }},
      {"chown", [&] { return sys.Chown(autostart, "customer"); }},
      {"remove", [&] { return sys.RemoveFile(autostart + "/kdr-kiosk.desktop"); }},
  };
};

// Without any race: ~/.config pointing at /etc/xdg would have made the creation of
// ~/.config/autostart hand /etc/xdg/autostart to the kiosk account.
TEST_F(KioskHome, PlantedLinksAreRefusedAndTheirTargetsUntouched) {
  struct Layout {
    const char* name;
    std::string link, target;
  };
  const Layout layouts[] = {
      {"~/.config is a link", config, "/etc/xdg"},
      {"~/.config/autostart is a link", autostart, "/etc/xdg/autostart"},
  };
  for (const auto& l : layouts) {
    SetUp();
    plant(l.link, l.target);
    auto before = snapshot("/etc/xdg");
    for (const auto& r : routines) {
      Error err = r.run();
      EXPECT_TRUE(is(err, sys::ErrSymlink)) << l.name << ", " << r.label << ": " << err.message();
      EXPECT_THAT(err.message(), HasSubstr(l.link + " is a symbolic link")) << l.name << ", " << r.label;
    }
    EXPECT_THAT(changed(before, snapshot("/etc/xdg")), IsEmpty()) << l.name;
  }
}

// A process of the kiosk account swaps ~/.config and ~/.config/autostart with links to root's
// directories as fast as it can while the routines run: no write may be redirected, and each
// attempt either lands in the real home or reports a refused link.
TEST_F(KioskHome, LinksSwappedInDuringTheRoutinesAreNeverFollowed) {
  using Clock = std::chrono::steady_clock;
  constexpr int iterations = 1000;
  constexpr auto timeLimit = std::chrono::seconds(60);

  plant(home + "/.config-swap", "/etc/xdg");
  plant(autostart + "-swap", "/etc/xdg/autostart");
  sys::Fd realAutostart(::open(autostart.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(realAutostart);
  auto etcBefore = snapshot("/etc");
  auto homeBefore = snapshot("/home");

  auto user = sys::lookupUser("customer");
  ASSERT_TRUE(user);
  auto* swaps = static_cast<std::atomic<long>*>(
      ::mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(swaps, MAP_FAILED);
  new (swaps) std::atomic<long>(0);
  auto attacker = [&](const std::string& a, const std::string& b) {
    pid_t pid = ::fork();
    if (pid != 0) return pid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) ::_exit(2);
    for (;;) {
      if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0) ++*swaps;
    }
  };
  pid_t attackers[] = {attacker(config, home + "/.config-swap"), attacker(autostart, autostart + "-swap")};

  int refused = 0, done = 0, probesLanded = 0, misdirected = 0, iteration = 0;
  std::string otherError;
  auto start = Clock::now();
  for (; iteration < iterations && Clock::now() - start < timeLimit; ++iteration) {
    for (const auto& r : routines) {
      Error err = r.run();
      if (!err) {
        ++done;
      } else if (is(err, sys::ErrSymlink)) {
        ++refused;
      } else if (otherError.empty()) {
        otherError = std::string(r.label) + ": " + err.message();
      }
    }
    // Writes elsewhere in the home go on as usual.
    if (Error err = EnsureKioskWaitingPage(sys, "customer"); err && otherError.empty()) {
      otherError = "waiting page: " + err.message();
    }
    // A write reported done must be found in the real directory, whatever its name now.
    std::string content = std::to_string(iteration);
    if (!sys.WriteFile(autostart + "/probe", content, 0644, "customer")) {
      sys::Fd probe(::openat(realAutostart.get(), "probe", O_RDONLY | O_CLOEXEC));
      char buf[32] = {};
      if (probe && ::read(probe.get(), buf, sizeof buf - 1) > 0 && content == buf) {
        ++probesLanded;
      } else {
        ++misdirected;
      }
    }
  }
  auto took = Clock::now() - start;
  for (pid_t pid : attackers) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
  long swapCount = swaps->load();
  ::munmap(swaps, sizeof(std::atomic<long>));

  std::printf("%d iterations in %.1fs: %ld link swaps, %d operations refused, %d done, %d probes landed\n",
              iteration, std::chrono::duration<double>(took).count(), swapCount, refused, done, probesLanded);
  EXPECT_EQ(otherError, "") << "every failure is a refused link";
  EXPECT_EQ(misdirected, 0) << "writes reported done that did not land in the home";
  EXPECT_GT(swapCount, 0) << "the attack never ran";
  EXPECT_GT(refused, 0) << "no operation met a swapped link";
  EXPECT_GT(done, 0);
  EXPECT_THAT(changed(etcBefore, snapshot("/etc")), IsEmpty());
  EXPECT_THAT(changed(homeBefore, snapshot("/home")), IsEmpty());
}

}  // namespace
}  // namespace kdr::machine

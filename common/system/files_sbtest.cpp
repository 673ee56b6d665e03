// File operations with real owners, bind mounts and planted links, inside the sandbox.
#include "common/system/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "tests/support/sandbox.h"
#include "common/system/users.h"

namespace kdr::sys {
namespace {

using testing::readText;
using testing::sh;
using testing::statOf;
using testing::writeText;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

gid_t gidOf(const std::string& group) { return lookupGroup(group)->gid; }
uid_t uidOf(const std::string& user) { return lookupUser(user)->uid; }

class SandboxFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // fowner has its own group; fkiosk is a kiosk-like account; falice's primary group is
    // "users" although a group named falice exists as well.
    sh("id fowner >/dev/null 2>&1 || useradd --create-home fowner");
    sh("id fkiosk >/dev/null 2>&1 || useradd --create-home fkiosk");
    sh("getent group falice >/dev/null || groupadd falice");
    sh("id falice >/dev/null 2>&1 || useradd -N -g users falice");
  }
  void SetUp() override {
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }

  const std::string dir = "/srv/kdr-files";
  ExecSystem sys;
};

TEST_F(SandboxFiles, OwnerAndGroupOfAWrittenFile) {
  struct Case {
    const char* owner;
    const char* group;
    const char* wantUser;
    const char* wantGroup;
  };
  const Case cases[] = {
      {"", "", "root", "root"},
      {"", "disk", "root", "root"},  // a group alone is ignored
      {"fowner", "", "fowner", "fowner"},
      {"fowner", "disk", "fowner", "disk"},
      {"falice", "", "falice", "users"},  // the primary group, not the same-named one
  };
  for (const auto& c : cases) {
    std::string path = dir + "/f";
    ASSERT_FALSE(sys.WriteFileOwnerGroup(path, "data", 0640, c.owner, c.group)) << c.owner << c.group;
    auto st = statOf(path);
    EXPECT_EQ(st.uid, uidOf(c.wantUser)) << c.owner << "/" << c.group;
    EXPECT_EQ(st.gid, gidOf(c.wantGroup)) << c.owner << "/" << c.group;
    EXPECT_EQ(st.mode, 0640u);
    EXPECT_THAT(entries(), ElementsAre("f"));
  }
}

TEST_F(SandboxFiles, BindMountedTargetIsWrittenInPlace) {
  std::string source = dir + "/outside";
  std::string target = dir + "/mounted";
  writeText(source, "old content that is longer");
  writeText(target, "");
  ::chmod(source.c_str(), 0604);
  sh("mount --bind " + source + " " + target);

  Error err = sys.WriteFile(target, "new", 0600, "fowner");
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(readText(target), "new");
  auto st = statOf(target);
  EXPECT_EQ(st.mode, 0604u);  // an existing file keeps its mode here
  EXPECT_EQ(st.uid, uidOf("fowner"));
  EXPECT_EQ(st.gid, gidOf("fowner"));
  EXPECT_THAT(entries(), ElementsAre("mounted", "outside"));
  sh("umount " + target);
}

TEST_F(SandboxFiles, MkdirRepairsModeAndOwnerOfAnExistingDirectory) {
  std::string path = dir + "/packages";
  sh("mkdir -m 0700 " + path);
  ASSERT_FALSE(sys.Mkdir(path, 0755, "fowner"));
  auto st = statOf(path);
  EXPECT_EQ(st.mode, 0755u);
  EXPECT_EQ(st.uid, uidOf("fowner"));
  EXPECT_EQ(st.gid, gidOf("fowner"));
  EXPECT_EQ(sys.Owner(path), "fowner");
}

// A kiosk user may plant links in its own home; root acting on those paths must not hand the
// link targets to that user.
TEST_F(SandboxFiles, LinksPlantedInAUserHomeAreNeverFollowed) {
  std::string victimDir = dir + "/etc-like";
  std::string victimFile = dir + "/shadow-like";
  sh("mkdir -m 0755 " + victimDir + " && echo secret > " + victimFile + " && chmod 0640 " + victimFile);
  std::string home = "/home/fkiosk";
  sh("rm -rf " + home + "/.config " + home + "/.bashrc");
  sh("ln -s " + victimDir + " " + home + "/.config && ln -s " + victimFile + " " + home + "/.bashrc");
  sh("chown -h fkiosk:fkiosk " + home + "/.config " + home + "/.bashrc");

  Error mk = sys.Mkdir(home + "/.config", 0700, "fkiosk");
  EXPECT_TRUE(is(mk, ErrSymlink)) << mk.message();
  Error chownDir = sys.Chown(home + "/.config", "fkiosk");
  EXPECT_TRUE(is(chownDir, ErrSymlink)) << chownDir.message();
  EXPECT_EQ(chownDir.message(), "chown " + home + "/.config to fkiosk: " + home +
                                    "/.config is a symbolic link, not a file of its own; not following it");
  EXPECT_TRUE(is(sys.Chown(home + "/.config/", "fkiosk"), ErrSymlink));
  Error chownFile = sys.Chown(home + "/.bashrc", "fkiosk");
  EXPECT_TRUE(is(chownFile, ErrSymlink)) << chownFile.message();

  auto d = statOf(victimDir);
  EXPECT_EQ(d.uid, 0u);
  EXPECT_EQ(d.mode, 0755u);
  auto f = statOf(victimFile);
  EXPECT_EQ(f.uid, 0u);
  EXPECT_EQ(f.mode, 0640u);

  // Writing a file where a link stands replaces the link.
  ASSERT_FALSE(sys.WriteFile(home + "/.bashrc", "# kiosk\n", 0644, "fkiosk"));
  EXPECT_FALSE(statOf(home + "/.bashrc").link);
  EXPECT_EQ(readText(victimFile), "secret\n");
  EXPECT_EQ(statOf(victimFile).uid, 0u);
}

// Links in root's own directories are root's choice and stay usable; in a directory that
// others may write to, even one root owns, they are not.
TEST_F(SandboxFiles, LinksAreFollowedOnlyWhereNoOtherUserCanPlantThem) {
  sh("mkdir -m 0755 " + dir + "/real && ln -s real " + dir + "/alias");
  ASSERT_FALSE(sys.Mkdir(dir + "/alias/sub", 0750, "fowner"));
  ASSERT_FALSE(sys.WriteFile(dir + "/alias/sub/f", "x", 0644, "fowner"));
  ASSERT_FALSE(sys.Chown(dir + "/alias/sub/f", "falice"));
  EXPECT_EQ(readText(dir + "/real/sub/f"), "x");
  EXPECT_EQ(statOf(dir + "/real/sub/f").uid, uidOf("falice"));
  EXPECT_EQ(statOf(dir + "/real/sub").uid, uidOf("fowner"));
  ASSERT_FALSE(sys.RemoveFile(dir + "/alias/sub/f"));
  EXPECT_FALSE(statOf(dir + "/real/sub/f").exists);

  // Below fowner's directory, and in a group-writable one of root's.
  sh("ln -s /etc " + dir + "/real/sub/etc && chmod 0775 " + dir + "/real && ln -s sub " + dir + "/real/shared");
  Error err = sys.WriteFile(dir + "/real/sub/etc/kdr-x", "x", 0644, "");
  EXPECT_EQ(err.message(), "creating temp file for " + dir + "/real/sub/etc/kdr-x: " + dir +
                               "/real/sub/etc is a symbolic link; not following it");
  EXPECT_TRUE(is(sys.Mkdir(dir + "/real/shared/x", 0755, ""), ErrSymlink));
  EXPECT_FALSE(statOf("/etc/kdr-x").exists);
}

TEST_F(SandboxFiles, ChownGivesTheOwnersPrimaryGroup) {
  std::string path = dir + "/f";
  writeText(path, "x");
  ASSERT_FALSE(sys.Chown(path, "falice"));
  EXPECT_EQ(statOf(path).uid, uidOf("falice"));
  EXPECT_EQ(statOf(path).gid, gidOf("users"));
  ASSERT_FALSE(sys.Chown(path, ""));  // no owner: nothing changes
  EXPECT_EQ(statOf(path).uid, uidOf("falice"));
  EXPECT_EQ(sys.Chown(dir + "/missing", "falice").message(),
            "chown " + dir + "/missing to falice: chown " + dir + "/missing: no such file or directory");
}

TEST_F(SandboxFiles, OwnerOfAFileWhoseIdHasNoAccount) {
  std::string path = dir + "/orphan";
  writeText(path, "x");
  ASSERT_EQ(::chown(path.c_str(), 4242, 4242), 0);
  auto owner = sys.Owner(path);
  ASSERT_FALSE(owner.has_value());
  EXPECT_EQ(owner.error().message(), "looking up owner of " + path + ": user: unknown userid 4242");
}

TEST_F(SandboxFiles, ValidateSudoersWithTheRealVisudo) {
  testing::ScratchDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path);
  EXPECT_FALSE(sys.ValidateSudoers("fowner ALL=(ALL) NOPASSWD: ALL\n"));
  Error err = sys.ValidateSudoers("fowner ALL=(ALL NOPASSWD ALL\n");
  EXPECT_THAT(err.message(), ::testing::MatchesRegex("visudo -cf /proc/[0-9]+/fd/[0-9]+: exit status 1: .*syntax error.*"));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

// A process in a PID namespace of its own that still sees the sandbox's /proc (as in a
// container whose /proc was not mounted again): getpid() says 1, and /proc/1 is another
// process. visudo and install must still be handed this process's file.
TEST_F(SandboxFiles, FilesHandedOverWhereProcBelongsToAnotherPidNamespace) {
  testing::ScratchDir tmp;
  testing::ScopedEnv tmpdir("TMPDIR", tmp.path);
  const std::string target = dir + "/installed.conf";
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(report[0]);
    // The next child is the first process of a new PID namespace; /proc stays the sandbox's.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(10);
    pid_t inner = ::fork();
    if (inner < 0) ::_exit(11);
    if (inner == 0) {
      char self[32] = {};
      (void)!::readlink("/proc/self", self, sizeof self - 1);
      ExecSystem plain;
      ExecSystem prefixed({"/usr/bin/env"});  // elevated writes go through install
      // One line each: the tools' output spans lines.
      auto line = [](std::string text) {
        std::replace(text.begin(), text.end(), '\n', '|');
        return text + "\n";
      };
      std::string out = fmt::format("getpid {}, /proc/self {}\n", ::getpid(), self);
      out += line("valid: " + plain.ValidateSudoers("fowner ALL=(ALL) NOPASSWD: ALL\n").message());
      out += line("invalid: " + plain.ValidateSudoers("fowner ALL=(ALL NOPASSWD ALL\n").message());
      out += line("install: " + prefixed.WriteFile(target, "handed over\n", 0640, "fowner").message());
      (void)!::write(report[1], out.data(), out.size());
      ::_exit(0);
    }
    int status = 0;
    ::waitpid(inner, &status, 0);
    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 12);
  }
  ::close(report[1]);
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

  std::istringstream lines(said);
  std::string pids, valid, invalid, install;
  std::getline(lines, pids);
  std::getline(lines, valid);
  std::getline(lines, invalid);
  std::getline(lines, install);
  // The case itself: the two numbers differ.
  EXPECT_THAT(pids, ::testing::MatchesRegex("getpid 1, /proc/self [0-9]+")) << said;
  EXPECT_NE(pids, "getpid 1, /proc/self 1");
  const std::string self = pids.substr(pids.rfind(' ') + 1);
  EXPECT_EQ(valid, "valid: ") << said;
  EXPECT_THAT(invalid, ::testing::MatchesRegex("invalid: visudo -cf /proc/" + self +
                                               "/fd/[0-9]+: exit status 1: .*syntax error.*"));
  EXPECT_EQ(install, "install: ") << said;
  EXPECT_EQ(readText(target), "handed over\n");
  EXPECT_EQ(statOf(target).mode, 0640u);
  EXPECT_EQ(statOf(target).uid, uidOf("fowner"));
  EXPECT_THAT(tmp.entries(), IsEmpty());
}

}  // namespace
}  // namespace kdr::sys

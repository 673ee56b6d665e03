// File operations in a scratch directory, with no owner change (those run in the sandbox).
#include "common/system/files.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/fake_tools.h"
#include "common/system/system.h"

namespace kdr::sys {
namespace {

using testing::FakeTools;
using testing::readText;
using testing::ScopedEnv;
using testing::ScratchDir;
using testing::writeText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Uses lstat, so a symbolic link reports its own mode and not its target's. The 07777 mask drops
// the file type and keeps the permission, setuid, setgid and sticky bits, so results compare with
// plain octal values.
Mode modeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// The umask belongs to the whole process, so a changed one would leak into later tests. umask()
// returns the previous value as it sets the new one; the destructor puts that value back, also
// when an ASSERT leaves the test early.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteFile, WritesContentWithExactlyTheMode) {
  ScratchDir dir;
  // A file created with 0644 under this umask would end up 0600 (0644 & ~077), so finding 0644
  // below shows that the umask has no say in the result.
  UmaskGuard umask(077);
  ExecSystem sys;
  std::string path = dir.file("policies.json");
  // An owner-less write ignores a group, whatever it names.
  ASSERT_FALSE(sys.WriteFileOwnerGroup(path, "{}\n", 0644, "", "no-such-group-kdr"));
  EXPECT_EQ(readText(path), "{}\n");
  EXPECT_EQ(modeOf(path), 0644u);
  // An Error tests true when something failed, so ASSERT_FALSE means success. The second write
  // must leave an empty file, with nothing of the first content, and swap 0644 for 0440.
  ASSERT_FALSE(sys.WriteFile(path, "", 0440, ""));
  EXPECT_EQ(readText(path), "");
  EXPECT_EQ(modeOf(path), 0440u);
  // The target is the sole entry, so neither write left a temp file beside it.
  EXPECT_THAT(dir.entries(), ElementsAre("policies.json"));
}

TEST(WriteFile, ReplacesRatherThanWritesThrough) {
  ScratchDir dir;
  ExecSystem sys;
  std::string path = dir.file("conf");
  std::string link = dir.file("hardlink");
  std::string target = dir.file("target");
  std::string symlink = dir.file("symlink");
  writeText(path, "old");
  // A hard link is a second name for the same inode: writing into the existing file would change
  // what both names read, while replacing it changes only `path`.
  ASSERT_EQ(::link(path.c_str(), link.c_str()), 0);
  writeText(target, "target");
  ASSERT_EQ(::symlink(target.c_str(), symlink.c_str()), 0);

  ASSERT_FALSE(sys.WriteFile(path, "new", 0644, ""));
  EXPECT_EQ(readText(path), "new");
  EXPECT_EQ(readText(link), "old");  // the old file lives on under its other name

  // The same for a symbolic link: the link itself becomes a regular file, which is why lstat looks
  // at it below, and the file it pointed to keeps its content.
  ASSERT_FALSE(sys.WriteFile(symlink, "new", 0600, ""));
  struct stat st {};
  ASSERT_EQ(::lstat(symlink.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(readText(symlink), "new");
  EXPECT_EQ(readText(target), "target");
}

TEST(WriteFile, FailuresLeaveNoTempFileAndTheTargetUntouched) {
  ScratchDir dir;
  ExecSystem sys;
  std::string missingDir = dir.file("missing/sub/file");
  Error err = sys.WriteFile(missingDir, "x", 0644, "");
  // The inner part names the first directory that is absent, "missing", and not the whole path
  // that was asked for. The check after it shows that a write creates no parent directories,
  // unlike Mkdir.
  EXPECT_EQ(err.message(), "creating temp file for " + missingDir + ": open " + dir.path +
                               "/missing: no such file or directory");
  EXPECT_FALSE(std::filesystem::exists(dir.file("missing")));

  std::string path = dir.file("conf");
  writeText(path, "old");
  // An unknown owner or group must fail before the target is replaced; "old" is read back after
  // both attempts.
  err = sys.WriteFile(path, "new", 0644, "no-such-user-kdr");
  EXPECT_EQ(err.message(),
            "looking up owner \"no-such-user-kdr\": user: unknown user no-such-user-kdr");
  // "root" resolves, so the group lookup is what fails here.
  err = sys.WriteFileOwnerGroup(path, "new", 0644, "root", "no-such-group-kdr");
  EXPECT_EQ(err.message(),
            "looking up group \"no-such-group-kdr\": group: unknown group no-such-group-kdr");
  EXPECT_EQ(readText(path), "old");

  // A directory in the way makes the rename fail.
  std::string busy = dir.file("busy");
  std::filesystem::create_directories(busy + "/inside");
  err = sys.WriteFile(busy, "new", 0644, "");
  // Only the prefix of the temp name is compared, as the rest varies. The name also shows that the
  // temp file lies in the target's own directory, so the rename stays within one file system.
  EXPECT_THAT(err.message(), StartsWith("renaming temp file to " + busy + ": rename " + dir.path +
                                        "/.kdr-write-"));
  EXPECT_THAT(dir.entries(), ElementsAre("busy", "conf"));
}

// The file size limit kills the writer (SIGXFSZ) in the middle of writing the content, as a
// kill or a power cut could: the target keeps its old content and no temp file stays behind.
TEST(WriteFile, AWriterKilledWhileWritingLeavesNothingBehind) {
  ScratchDir dir;
  std::string path = dir.file("conf");
  writeText(path, "old");
  // The size limit and the signal must hit a child only, or the test runner itself would be
  // killed.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The content is 8192 bytes, so at most the first 1024 fit; writing beyond that raises
    // SIGXFSZ, whose default action ends the process with no destructor or cleanup code run.
    rlimit limit{.rlim_cur = 1024, .rlim_max = 1024};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    ExecSystem sys;
    (void)sys.WriteFile(path, std::string(8192, 'x'), 0644, "");
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child that got as far as _exit(0) was not interrupted, and the checks below would then prove
  // nothing.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << "status " << status;
  EXPECT_EQ(readText(path), "old");
  EXPECT_THAT(dir.entries(), ElementsAre("conf"));
}

TEST(ElevatedWriteFile, InstallsATempFileThroughThePrefixAndRemovesIt) {
  FakeTools tools;
  ScratchDir tmp;
  // Temp files that honour TMPDIR would land in this directory, which lets the test see at the end
  // that no name was left in it.
  ScopedEnv tmpdir("TMPDIR", tmp.path);
  // Keeps a copy of the file it is asked to install (the next-to-last argument).
  std::string elevate = tools.add(
      "elevate", "eval \"src=\\${$(($# - 1))}\"; /bin/cp \"$src\" \"${0%/*}/installed\"");
  ExecSystem sys({elevate});
  // The owner is given and the group is not: the call below still carries "-g root".
  ASSERT_FALSE(sys.WriteFileOwnerGroup("/etc/kdr/x.conf", "content\n", 0640, "root", ""));
  ASSERT_EQ(tools.calls().size(), 1u);
  auto call = tools.calls()[0];
  // The 11 leading arguments compared next, then the source and the destination.
  ASSERT_EQ(call.size(), 13u);
  EXPECT_THAT(std::vector<std::string>(call.begin(), call.begin() + 11),
              ElementsAre("elevate", "env", "DEBIAN_FRONTEND=noninteractive", "install", "-D",
                          "-m", "0640", "-o", "root", "-g", "root"));
  // The source is named by this process's pid and not as /proc/self, which in the elevated command
  // would mean that command's own descriptors.
  EXPECT_THAT(call[11], MatchesRegex("/proc/" + std::to_string(::getpid()) + "/fd/[0-9]+"));
  EXPECT_EQ(call[12], "/etc/kdr/x.conf");
  EXPECT_EQ(readText(tools.dir.file("installed")), "content\n");
  EXPECT_THAT(tmp.entries(), IsEmpty());

  // Without an owner there is no -o and no -g.
  ASSERT_FALSE(sys.WriteFileOwnerGroup("/etc/kdr/y", "y", 0755, "", "root"));
  auto second = tools.calls()[1];
  // The first three arguments, the prefix and the env call, are skipped.
  EXPECT_THAT(std::vector<std::string>(second.begin() + 3, second.begin() + 7),
              ElementsAre("install", "-D", "-m", "0755"));
  // Three leading arguments, four for install and its mode, then source and destination; an owner
  // and group would bring it back to 13.
  EXPECT_EQ(second.size(), 9u);
}

TEST(ReadFile, ContentOrAnError) {
  ScratchDir dir;
  ExecSystem sys;
  // The explicit length keeps the NUL and what follows it; built from the literal alone, the
  // string would end after "a".
  std::string bytes("a\0b\n", 4);
  writeText(dir.file("f"), bytes);
  EXPECT_EQ(sys.ReadFile(dir.file("f")), bytes);
  std::string missing = dir.file("missing");
  EXPECT_EQ(sys.ReadFile(missing).error().message(),
            "reading " + missing + ": open " + missing + ": no such file or directory");
  // Opening a directory for reading succeeds and only the read fails, hence "read" here where the
  // missing file says "open".
  EXPECT_EQ(sys.ReadFile(dir.path).error().message(),
            "reading " + dir.path + ": read " + dir.path + ": is a directory");
}

TEST(FileExists, OnlyAMissingEntryIsFalse) {
  ScratchDir dir;
  ExecSystem sys;
  writeText(dir.file("file"), "x");
  ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("file").c_str(), dir.file("link").c_str()), 0);
  EXPECT_EQ(sys.FileExists(dir.file("file")), true);
  EXPECT_EQ(sys.FileExists(dir.file("link")), true);
  EXPECT_EQ(sys.FileExists(dir.path), true);
  EXPECT_EQ(sys.FileExists(dir.file("missing")), false);
  // The link is followed, so a link to nothing counts as missing although the entry itself is
  // there.
  EXPECT_EQ(sys.FileExists(dir.file("dangling")), false);
  // A path below a regular file gives "not a directory", which is reported as an error and not as
  // false.
  std::string under = dir.file("file/child");
  auto r = sys.FileExists(under);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "stat " + under + ": stat " + under + ": not a directory");
}

TEST(RemoveFile, MissingIsFineAndANonEmptyDirectoryFails) {
  ScratchDir dir;
  ExecSystem sys;
  writeText(dir.file("file"), "x");
  std::filesystem::create_directories(dir.file("empty"));
  std::filesystem::create_directories(dir.file("full/x"));
  EXPECT_FALSE(sys.RemoveFile(dir.file("file")));
  // An empty directory is removed like a file; only one with content fails.
  EXPECT_FALSE(sys.RemoveFile(dir.file("empty")));
  EXPECT_FALSE(sys.RemoveFile(dir.file("missing")));
  std::string full = dir.file("full");
  EXPECT_EQ(sys.RemoveFile(full).message(),
            "removing " + full + ": remove " + full + ": directory not empty");
  EXPECT_THAT(dir.entries(), ElementsAre("full"));
}

TEST(Mkdir, CreatesParentsAndRepairsTheMode) {
  ScratchDir dir;
  UmaskGuard umask(022);
  ExecSystem sys;
  std::string path = dir.file("a/b/c");
  ASSERT_FALSE(sys.Mkdir(path, 0700, ""));
  EXPECT_EQ(modeOf(path), 0700u);
  // The created parent has the requested mode less the umask; 0700 & ~022 is still 0700, as the
  // two share no bits.
  EXPECT_EQ(modeOf(dir.file("a")), 0700u & ~022u);

  ::chmod(path.c_str(), 0777);
  // The directory exists already, and its mode is still brought from 0777 to the requested 0755.
  ASSERT_FALSE(sys.Mkdir(path, 0755, ""));
  EXPECT_EQ(modeOf(path), 0755u);

  writeText(dir.file("file"), "x");
  EXPECT_EQ(sys.Mkdir(dir.file("file"), 0755, "").message(),
            "creating " + dir.file("file") + ": mkdir " + dir.file("file") + ": not a directory");
}

TEST(Mkdir, RefusesASymbolicLinkInsteadOfChangingItsTarget) {
  ScratchDir dir;
  ExecSystem sys;
  std::string target = dir.file("system-dir");
  std::filesystem::create_directories(target);
  ::chmod(target.c_str(), 0711);
  std::string link = dir.file("config");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);

  Error err = sys.Mkdir(link, 0700, "");
  EXPECT_TRUE(is(err, ErrSymlink));
  EXPECT_EQ(err.message(), "creating " + link + ": " + link +
                               " is a symbolic link, not a directory; not following it");
  // 0711 differs from the requested 0700, so a mode change that went through the link would show.
  EXPECT_EQ(modeOf(target), 0711u);
  // A trailing slash would make the system follow the link: it is refused all the same.
  EXPECT_TRUE(is(sys.Mkdir(link + "/", 0700, ""), ErrSymlink));
  EXPECT_TRUE(is(sys.Mkdir(link + "//", 0700, ""), ErrSymlink));
  EXPECT_EQ(modeOf(target), 0711u);

  // A dangling link is refused too, rather than creating its target.
  std::string dangling = dir.file("dangling");
  ASSERT_EQ(::symlink(dir.file("made-by-link").c_str(), dangling.c_str()), 0);
  EXPECT_TRUE(is(sys.Mkdir(dangling, 0700, ""), ErrSymlink));
  EXPECT_FALSE(std::filesystem::exists(dir.file("made-by-link")));
}

// The scratch directory lies below /tmp, which every user can write: a link anywhere on the
// way is refused, and nothing happens at its target.
TEST(FileOperations, RefuseALinkInAMiddleComponent) {
  ScratchDir dir;
  ExecSystem sys;
  std::string target = dir.file("system");
  // The paths used below really exist behind the link, so following it would let the operations
  // take effect instead of failing for another reason.
  std::filesystem::create_directories(target + "/autostart");
  writeText(target + "/autostart/entry", "root's");
  ::chmod(target.c_str(), 0711);
  ASSERT_EQ(::symlink(target.c_str(), dir.file("config").c_str()), 0);
  const std::string link = dir.file("config");
  const std::string refused = link + " is a symbolic link; not following it";

  struct Case {
    const char* name;
    // The operations are stored and not run while the table is built; they run in the loop, after
    // "real" has been created.
    std::function<Error()> op;
    std::string want;
  };
  const Case cases[] = {
      {"mkdir", [&] { return sys.Mkdir(link + "/autostart/new", 0700, ""); },
       "creating " + link + "/autostart/new: " + refused},
      {"write", [&] { return sys.WriteFile(link + "/autostart/entry", "x", 0644, ""); },
       "creating temp file for " + link + "/autostart/entry: " + refused},
      {"chown", [&] { return sys.Chown(link + "/autostart", "root"); },
       "chown " + link + "/autostart to root: " + refused},
      {"remove", [&] { return sys.RemoveFile(link + "/autostart/entry"); },
       "removing " + link + "/autostart/entry: " + refused},
      {"climbing out with ..", [&] { return sys.WriteFile(dir.file("real/../config/x"), "x", 0644, ""); },
       "creating temp file for " + dir.file("real/../config/x") + ": " + dir.file("real/..") +
           ": leads out of a directory another user can change; not following it"},
  };
  // Gives the ".." case a real directory to climb out of.
  std::filesystem::create_directories(dir.file("real"));
  for (const auto& c : cases) {
    EXPECT_EQ(c.op().message(), c.want) << c.name;
  }
  // Also refused when the directory asked for already exists behind the link.
  EXPECT_TRUE(is(sys.Mkdir(link + "/autostart", 0700, ""), ErrSymlink));
  // One listing covers three cases: "new" was not made, "entry" was not removed and no temp file
  // was left.
  EXPECT_THAT(dir.entries("system/autostart"), ElementsAre("entry"));
  EXPECT_EQ(readText(target + "/autostart/entry"), "root's");
  EXPECT_EQ(modeOf(target), 0711u);
}

TEST(ValidateSudoers, ChecksAFileWithoutANameWithVisudo) {
  FakeTools tools;
  ScratchDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path);
  // The fake saves what it can read through the path it is given, next to itself, so the test can
  // compare the content visudo would see.
  tools.add("visudo", "/bin/cp \"$2\" \"${0%/*}/checked\"");
  ExecSystem sys;
  ASSERT_FALSE(sys.ValidateSudoers("korvane ALL=(ALL) NOPASSWD: ALL\n"));
  ASSERT_EQ(tools.calls().size(), 1u);
  auto call = tools.calls()[0];
  ASSERT_EQ(call.size(), 3u);
  EXPECT_EQ(call[1], "-cf");
  EXPECT_THAT(call[2], MatchesRegex("/proc/[0-9]+/fd/[0-9]+"));
  EXPECT_EQ(readText(tools.dir.file("checked")), "korvane ALL=(ALL) NOPASSWD: ALL\n");
  EXPECT_THAT(tmp.entries(), IsEmpty());  // the file never had a name there

  // Replaces the first fake. It complains on standard output, and that text must appear in the
  // error after the exit status.
  tools.add("visudo", "echo \"$2:1:21: syntax error\"; exit 1");
  Error err = sys.ValidateSudoers("korvane ALL=(ALL NOPASSWD ALL\n");
  EXPECT_THAT(err.message(), MatchesRegex("visudo -cf /proc/[0-9]+/fd/[0-9]+: exit status 1: "
                                          "/proc/[0-9]+/fd/[0-9]+:1:21: syntax error"));
}

}  // namespace
}  // namespace kdr::sys

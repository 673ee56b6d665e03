// The careful reader against what another user can put at a name: each refusal, the bound, and
// a name swapped for a link while it is read.
#include "common/system/readfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/system/files.h"
#include "tests/support/fake_tools.h"

namespace kdr::sys {
namespace {

using testing::ScratchDir;
using testing::writeText;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string secret = "SECRET-MARKER-3f9a\n";

// What another user could have left in a directory of its own.
struct HostileDir {
  ScratchDir dir;
  HostileDir() {
    writeText(dir.file("secret"), secret);
    ::chmod(dir.file("secret").c_str(), 0600);
    writeText(dir.file("page"), "genuine\n");
    ::chmod(dir.file("page").c_str(), 0644);
    EXPECT_EQ(::symlink(dir.file("secret").c_str(), dir.file("link").c_str()), 0);
    EXPECT_EQ(::symlink("/dev/zero", dir.file("zero").c_str()), 0);
    EXPECT_EQ(::symlink(dir.path.c_str(), dir.file("dirlink").c_str()), 0);
    EXPECT_EQ(::mkfifo(dir.file("fifo").c_str(), 0644), 0);
    socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sock = dir.file("socket");
    sock.copy(addr.sun_path, sizeof addr.sun_path - 1);
    EXPECT_EQ(::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    // Takes no space: a file system holds only the size of a sparse file.
    writeText(dir.file("huge"), "");
    EXPECT_EQ(::truncate(dir.file("huge").c_str(), 600L << 20), 0);
  }
  ~HostileDir() { ::close(socket_); }
  std::string file(const std::string& name) const { return dir.file(name); }

 private:
  int socket_ = -1;
};

TEST(ReadEntry, RefusesWhatIsNoRegularFileWithAPlainReasonAndReadsNothing) {
  HostileDir d;
  struct Case {
    const char* name;
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"link to a root-only file", d.file("link"), "is a symbolic link"},
      {"link to a device", d.file("zero"), "is a symbolic link"},
      {"link to a directory", d.file("dirlink"), "is a symbolic link"},
      {"fifo without a writer", d.file("fifo"), "is a fifo"},
      {"socket", d.file("socket"), "is a socket"},
      {"character device", "/dev/null", "is a character device"},
      {"sparse 600 MiB file", d.file("huge"), "is larger than 1 MiB"},
  };
  ExecSystem sys;
  ::alarm(20);  // a read that blocks (the fifo) ends the program instead of hanging it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = readEntry(c.path);
    ASSERT_FALSE(got);
    const auto* refused = as<Refusal>(got.error());
    ASSERT_NE(refused, nullptr) << got.error().message();
    EXPECT_EQ(refused->reason, c.reason);
    bool link = c.reason == "is a symbolic link";
    EXPECT_EQ(got.error().message(), c.path + " " + c.reason + (link ? "; not following it" : "; not reading it"));
    EXPECT_EQ(is(got.error(), ErrSymlink), link);
    // ReadFile, which every routine reads through, says the same.
    auto read = sys.ReadFile(c.path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), "reading " + c.path + ": " + got.error().message());
    EXPECT_NE(as<Refusal>(read.error()), nullptr);
  }
  ::alarm(0);
}

TEST(ReadEntry, ModeOwnerAndContentComeFromTheOneOpen) {
  HostileDir d;
  ::chmod(d.file("page").c_str(), 0640);
  auto page = readEntry(d.file("page"));
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_FALSE(page->dir);
  EXPECT_EQ(page->mode, 0640u);
  EXPECT_EQ(page->uid, ::geteuid());
  EXPECT_EQ(page->gid, ::getegid());
  EXPECT_EQ(page->content, "genuine\n");

  auto dir = readEntry(d.dir.path);
  ASSERT_TRUE(dir) << dir.error().message();
  EXPECT_TRUE(dir->dir);
  EXPECT_EQ(dir->content, "");

  auto missing = readEntry(d.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + d.file("missing") + ": no such file or directory");
  ASSERT_NE(as<Errno>(missing.error()), nullptr);
  EXPECT_EQ(as<Errno>(missing.error())->code, ENOENT);
}

// The size a file reports is not trusted: a file in /proc reports none and still has content.
// Where another account has a say, the bound holds whatever the size says.
TEST(ReadEntry, ReadsAtMostTheBound) {
  HostileDir d;
  writeText(d.file("exact"), std::string(maxReadSize, 'x'));
  writeText(d.file("over"), std::string(maxReadSize + 1, 'x'));
  EXPECT_EQ(readEntry(d.file("exact")).value().content.size(), maxReadSize);
  EXPECT_EQ(as<Refusal>(readEntry(d.file("over")).error())->reason, "is larger than 1 MiB");

  EXPECT_THAT(readEntry("/proc/self/status").value().content, HasSubstr("Name:"));
  // Another account's process: its /proc directory is that account's.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to start a process of another account";
  int ready[2], done[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(done), 0);
  pid_t other = ::fork();
  if (other == 0) {
    ::close(ready[0]);
    ::close(done[1]);
    char c = ::setresgid(65534, 65534, 65534) == 0 && ::setresuid(65534, 65534, 65534) == 0 ? 'y' : 'n';
    (void)::write(ready[1], &c, 1);
    (void)::read(done[0], &c, 1);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(done[0]);
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(c, 'y');
  const std::string status = fmt::format("/proc/{}/status", other);
  auto whole = readEntry(status);
  auto bounded = readEntry(status, 100);
  ::close(done[1]);
  ::waitpid(other, nullptr, 0);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_THAT(whole->content, HasSubstr("Uid:\t65534"));
  ASSERT_FALSE(bounded);
  EXPECT_EQ(as<Refusal>(bounded.error())->reason, "is larger than 100 bytes");
}

// /etc/hosts or the release-upgrade file as root may leave them: large, or a link. Nobody else
// can have put them there, so they are read as they are; what stands in another account's
// directory is still read carefully, wherever a link of root's leads.
TEST(ReadFile, RootsOwnFilesInRootsDirectoriesAreReadAsTheyAre) {
  testing::OwnScratchDir own;
  if (!own.trusted()) GTEST_SKIP() << own.path << " lies below a directory others can write";
  HostileDir d;
  const std::string big(maxReadSize + 100, 'h');
  writeText(own.file("hosts.real"), "127.0.1.1\tlab\n");
  writeText(own.file("big"), big);
  ::mkfifo(own.file("fifo").c_str(), 0644);
  struct Case {
    const char* name;
    std::string target;   // where the link in the trusted directory points; empty: no link
    std::string content;  // what is read, or
    std::string error;    // the refusal or error
  };
  const std::vector<Case> cases = {
      {"a large file of root's", "", big, ""},
      {"a relative link", "hosts.real", "127.0.1.1\tlab\n", ""},
      {"an absolute link", own.file("hosts.real"), "127.0.1.1\tlab\n", ""},
      {"a link to a link", "relative", "127.0.1.1\tlab\n", ""},
      {"a link to a large file", "big", big, ""},
      {"a link into another account's directory", d.file("page"), "genuine\n", ""},
      {"a link to another account's link", d.file("link"), "", d.file("link") + " is a symbolic link; not following it"},
      {"a link to another account's large file", d.file("huge"), "", d.file("huge") + " is larger than 1 MiB; not reading it"},
      {"a link to a fifo", "fifo", "", own.file("fifo") + " is a fifo; not reading it"},
      {"a dangling link", "missing", "", "open " + own.file("missing") + ": no such file or directory"},
      {"a loop", "hosts", "", "open " + own.file("hosts") + ": too many levels of symbolic links"},
  };
  ASSERT_EQ(::symlink("hosts.real", own.file("relative").c_str()), 0);
  ExecSystem sys;
  ::alarm(20);  // a read that blocks (the fifo) ends the program instead of hanging it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.target.empty() ? own.file("big") : own.file("hosts");
    if (!c.target.empty()) {
      std::filesystem::remove(path);
      ASSERT_EQ(::symlink(c.target.c_str(), path.c_str()), 0);
    }
    auto got = sys.ReadFile(path);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.content);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "reading " + path + ": " + c.error);
    }
  }
  ::alarm(0);
  // The entry itself, as `check` compares it: a link is what a write replaces.
  EXPECT_EQ(as<Refusal>(readEntry(own.file("relative")).error())->reason, "is a symbolic link");
  EXPECT_EQ(readEntry(own.file("big")).value().content.size(), big.size());
  // A file of another account's in the same directory is bounded as before.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(own.file("big").c_str(), 65534, 65534), 0);
    EXPECT_EQ(as<Refusal>(readEntry(own.file("big")).error())->reason, "is larger than 1 MiB");
  }
}

TEST(StatEntry, GivesTheStatusOfTheEntryItself) {
  HostileDir d;
  auto huge = statEntry(d.file("huge"));  // never read: its size does not matter
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_FALSE(huge->dir);
  EXPECT_EQ(statEntry(d.dir.path).value().dir, true);
  EXPECT_EQ(as<Refusal>(statEntry(d.file("link")).error())->reason, "is a symbolic link");
  EXPECT_EQ(as<Refusal>(statEntry(d.file("fifo")).error())->reason, "is a fifo");
}

// Another process swaps the genuine file and a link to a root-only file as fast as it can:
// every read gives the genuine file with its own mode, or refuses the link; none gives the
// link's target.
TEST(ReadEntry, ANameSwappedForALinkAfterTheWalkIsNeverFollowed) {
  using Clock = std::chrono::steady_clock;
  HostileDir d;
  std::atomic<bool> stop{false};
  std::atomic<long> swaps{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, d.file("page").c_str(), AT_FDCWD, d.file("link").c_str(), RENAME_EXCHANGE) == 0) {
        ++swaps;
      }
    }
  });
  int genuine = 0, refused = 0, other = 0;
  auto start = Clock::now();
  for (int i = 0; i < 100000 && Clock::now() - start < std::chrono::seconds(10); ++i) {
    auto got = readEntry(d.file("page"));
    if (got) {
      EXPECT_EQ(got->content, "genuine\n");
      EXPECT_EQ(got->mode, 0644u);
      ++genuine;
    } else if (const auto* r = as<Refusal>(got.error()); r && r->reason == "is a symbolic link") {
      EXPECT_THAT(got.error().message(), Not(HasSubstr("SECRET")));
      ++refused;
    } else {
      ++other;  // the name between two renames: gone for an instant
    }
    if (genuine > 200 && refused > 200) break;
  }
  stop = true;
  swapper.join();
  EXPECT_GT(swaps, 0);
  EXPECT_GT(genuine, 0);
  EXPECT_GT(refused, 0);
  EXPECT_EQ(other, 0);
}

}  // namespace
}  // namespace kdr::sys

/*
 * Tests flag stripping, the two platform steps, the machine ID, the host name and the exact form
 * of the step-listing arguments. Checks and paths are passed in where the driver allows it, so
 * those results do not depend on the machine; the host name is instead compared with what the
 * kernel publishes under /proc. Console output goes to a string stream and is compared as whole
 * text.
 */
#include "cmd/kdr-install/driver.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "cmd/kdr-install/hooks.h"

namespace kdr::cmd {
namespace {

TEST(StripPauseFlag, RemovesEveryExactCopyInOrder) {
  // The last argument stays because the whole string is compared: "--pause-on-exit=1" is not the
  // flag.
  EXPECT_EQ(stripPauseFlag({"--pause-on-exit", "run-step", "--pause-on-exit", "x", "--pause-on-exit=1"}),
            (std::vector<std::string>{"run-step", "x", "--pause-on-exit=1"}));
  EXPECT_TRUE(stripPauseFlag({"--pause-on-exit"}).empty());
}

TEST(Preflight, StepLines) {
  const std::string osLine = "\u2192 Verifying operating system (Ubuntu \u2265 22.04)\u2026 ";
  const std::string archLine = "\u2192 Detecting architecture\u2026 ";
  struct Case {
    std::string name;
    Error osErr;
    std::string buildArch;
    std::string wantOut, wantErr, wantM2;
  } cases[] = {
      {"amd64", {}, "amd64", osLine + "done (T)\n" + archLine + "done (T)\nArchitecture: amd64\n", "",
       "amd64"},
      {"arm64", {}, "arm64", osLine + "done (T)\n" + archLine + "done (T)\nArchitecture: arm64\n", "",
       "aarch64"},
      {"wrong OS stops before the architecture", Error::New("unsupported OS \"debian\""), "amd64",
       osLine + "failed (T)\n", "unsupported OS \"debian\"", ""},
      {"wrong architecture", {}, "riscv64", osLine + "done (T)\n" + archLine + "failed (T)\n",
       "unsupported architecture \"riscv64\": kdr-install supports amd64 and arm64 only", ""},
  };
  // An empty wantErr marks a case that must succeed. Since the whole output is compared, the
  // wrong-OS case also proves that the architecture step is not opened: only the operating-system
  // line appears.
  for (const auto& c : cases) {
    std::ostringstream out;
    std::istringstream in;
    ui::UI u(out, in);
    auto arch = preflightWith(u, [&] { return c.osErr; }, c.buildArch);
    // Durations masked: how long a step took is the machine's business.
    EXPECT_EQ(std::regex_replace(out.str(), std::regex(R"(\(\d+\.\ds\))"), "(T)"), c.wantOut) << c.name;
    if (c.wantErr.empty()) {
      ASSERT_TRUE(arch.has_value()) << c.name;
      EXPECT_EQ(arch->M2, c.wantM2);
    } else {
      ASSERT_FALSE(arch.has_value()) << c.name;
      EXPECT_EQ(arch.error().message(), c.wantErr);
    }
  }
}

class MachineIDTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the X characters in place, so the template must be a writable array and
    // not a string literal.
    char tmpl[] = "/tmp/kdr-machine-id-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::string file(const std::string& content) {
    std::string path = dir + "/machine-id";
    // The temporary stream is destroyed at the end of this statement, which closes the file, so
    // the content is written out before the path is handed back. Each call replaces the previous
    // content.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  std::string dir;
};

// Only the ends are trimmed: the space inside "not-validated id" survives, and the form of the ID
// is not checked. Content that is nothing but white space counts as empty.
TEST_F(MachineIDTest, TrimmedContentOrError) {
  struct Case {
    std::string content, want, wantErrSuffix;
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef", ""},
      {"  not-validated id \r\n", "not-validated id", ""},
      {"\n", "", "/machine-id is empty"},
      {"", "", "/machine-id is empty"},
  };
  for (const auto& c : cases) {
    auto id = readMachineIDFrom(file(c.content));
    if (c.wantErrSuffix.empty()) {
      ASSERT_TRUE(id.has_value()) << c.content;
      EXPECT_EQ(*id, c.want);
    } else {
      ASSERT_FALSE(id.has_value()) << c.content;
      EXPECT_EQ(id.error().message(), dir + c.wantErrSuffix);
    }
  }
  auto missing = readMachineIDFrom(dir + "/absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "reading the machine ID: open " + dir + "/absent: no such file or directory");
}

TEST(ReadHostname, MatchesTheKernel) {
  auto name = readHostname();
  ASSERT_TRUE(name.has_value());
  std::ifstream f("/proc/sys/kernel/hostname");
  std::string want;
  std::getline(f, want);
  EXPECT_EQ(*name, want);
}

TEST(RunStepHooks, ListShortcutArgumentsExactly) {
  EXPECT_TRUE(isRunStepList({"run-step", "--list"}));
  EXPECT_FALSE(isRunStepList({"run-step", "--list", "--pause-on-exit"}));
  EXPECT_FALSE(isRunStepList({"--list", "run-step"}));
  EXPECT_FALSE(isRunStepList({"run-step"}));
}

}  // namespace
}  // namespace kdr::cmd

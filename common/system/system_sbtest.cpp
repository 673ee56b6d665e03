// The remote-access programs' commands against the sandbox's stand-ins.
#include "common/system/system.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/sandbox.h"

namespace kdr::sys {
namespace {

using testing::readText;
using testing::sh;
using testing::stubLog;
using testing::stubState;
using testing::writeText;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Runs a copy of the agent twice from one directory, so the second result can be put down to the
// settings file alone, the one thing that changes between the runs.
TEST(SandboxRemoteAccess, MeshAgentInstallsItselfFromItsDirectory) {
  const std::string dir = "/home/rkorvane/meshagent";
  std::filesystem::create_directories(dir);
  // KDR_SANDBOX_STUBS must be set, since a std::string cannot be built from a null pointer.
  // Without overwrite_existing, a copy left by an earlier run would make copy_file throw.
  std::filesystem::copy_file(std::string(std::getenv("KDR_SANDBOX_STUBS")) + "/meshagent",
                             dir + "/meshagent", std::filesystem::copy_options::overwrite_existing);
  ExecSystem sys;

  // Without its settings file beside it the agent fails.
  std::filesystem::remove(dir + "/meshagent.msh");
  EXPECT_THAT(sys.RunMeshAgentInstall(dir + "/meshagent", 1000).message(),
              StartsWith(dir + "/meshagent -fullinstall --copy-msh=1 --setuid=1000: exit status 1: "
                               "meshagent.msh not found in " + dir));

  writeText(dir + "/meshagent.msh", "MeshName=kdr\n");
  // An Error tests true when it holds a failure, so ASSERT_FALSE demands success here.
  ASSERT_FALSE(sys.RunMeshAgentInstall(dir + "/meshagent", 1000));
  EXPECT_EQ(readText(stubState("meshagent/install-dir")), dir + "\n");
  EXPECT_EQ(readText(stubState("meshagent/install-args")), "-fullinstall\n--copy-msh=1\n--setuid=1000\n");
  EXPECT_EQ(readText("/usr/local/mesh_services/meshagent/meshagent.msh"), "MeshName=kdr\n");
  EXPECT_EQ(sys.ServiceActive("meshagent"), true);
}

TEST(SandboxRemoteAccess, RustdeskPasswordOptionsAndID) {
  ExecSystem sys;
  const std::string password = "Fixed-Pa55";
  ASSERT_FALSE(sys.SetRustdeskPassword(password));
  EXPECT_THAT(stubLog(), Not(HasSubstr(password)));
  // printf '%s' adds no newline, which would change the digest. sha256sum prints 64 hex digits and
  // then a file name column, so the comparison stops at 64.
  EXPECT_THAT(sh("printf '%s' '" + password + "' | sha256sum"),
              StartsWith(readText(stubState("rustdesk/password.sha256")).substr(0, 64)));

  // An exit without the expected confirmation counts as a failure, and with no output the message
  // ends right after the colon and space.
  writeText(stubState("rustdesk/silent"), "");
  EXPECT_EQ(sys.SetRustdeskPassword(password).message(),
            "rustdesk --password did not confirm success (no active desktop login session?): ");
  std::filesystem::remove(stubState("rustdesk/silent"));

  ASSERT_FALSE(sys.SetRustdeskOption("approve-mode", "password"));
  EXPECT_EQ(readText(stubState("rustdesk/options/approve-mode")), "password");

  // The surrounding line breaks and blanks must be trimmed, leaving the nine digits.
  writeText(stubState("rustdesk/id"), "\n 987654321 \n");
  EXPECT_EQ(sys.GetRustdeskID(), "987654321");
}

}  // namespace
}  // namespace kdr::sys

// The enrolment stage with the real protocol client against the mock backend over HTTPS.
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "internal/orchestrator/enroller.h"
#include "tools/mock-backend/tls_fixture.h"

namespace kdr::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using EnrolAgainstMock = mock::MockOverTLS;

TEST_F(EnrolAgainstMock, ExpiredWindowThenApproval) {
  start({"--pin", "123456", "--expire-on-poll", "1", "--approve-after", "2"});
  auto client = enroll::NewClient(backend->url(), http::Options{.caFile = caFile()});
  ASSERT_TRUE(client) << client.error().message();
  sys::FakeSystem machine;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console(out, in);
  Context ctx;
  Enroller enroller{.Sys = machine,
                    .UI = console,
                    .Client = *client,
                    .MachineID = "4c4c4544-0042",
                    .Hostname = "ubuntu",
                    .AdminURL = "https://console.example/admin/machines",
                    .CredPath = "/home/korvane/.kdr-machine-credentials",
                    .Arch = "amd64",
                    .PollInterval = 1ms};

  auto res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message() << "\n" << out.str();
  EXPECT_TRUE(res->Enrolled);
  EXPECT_EQ(res->MachineName, "kdr-mock-01");
  ASSERT_TRUE(res->Meshcentral);

  std::string t = out.str();
  EXPECT_THAT(t, HasSubstr("Approval window expired; restarting enrolment intent\u2026\n"));
  EXPECT_NE(t.find("Enrolment PIN: 123 456"), t.rfind("Enrolment PIN: 123 456"));

  const std::string& file = machine.files.at("/home/korvane/.kdr-machine-credentials").content;
  EXPECT_THAT(file, HasSubstr("\"credential\": \"mock-credential\""));
  EXPECT_THAT(file, HasSubstr("\"machine_id\": \"4c4c4544-0042\""));
  EXPECT_EQ(machine.users.at("korvane").password, "mock-local-password");
  // No secret reaches the console.
  for (const char* secret : {"mock-credential", "mock-local-password", "mock-influx-token", "mock-mesh-id"}) {
    EXPECT_THAT(t, ::testing::Not(HasSubstr(secret)));
  }
}

TEST_F(EnrolAgainstMock, RejectionLeavesNoFile) {
  start({"--reject-after", "1"});
  auto client = enroll::NewClient(backend->url(), http::Options{.caFile = caFile()});
  ASSERT_TRUE(client);
  sys::FakeSystem machine;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console(out, in);
  Context ctx;
  Enroller enroller{.Sys = machine, .UI = console, .Client = *client, .MachineID = "m-2", .Hostname = "h",
                    .CredPath = "/home/korvane/.kdr-machine-credentials", .Arch = "aarch64", .PollInterval = 1ms};
  auto res = enroller.Run(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(), "enrolment rejected by admin");
  EXPECT_FALSE(machine.files.contains("/home/korvane/.kdr-machine-credentials"));
}

}  // namespace
}  // namespace kdr::orchestrator

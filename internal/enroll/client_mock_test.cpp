// The client against the mock backend over HTTPS, trusting a throwaway test CA.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/enroll/client.h"
#include "tools/mock-backend/launcher.h"
#include "tools/mock-backend/tls_fixture.h"

namespace kdr::enroll {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct MockEnrolment : mock::MockOverTLS {
  Context ctx;

  MockEnrolment() : MockOverTLS("localhost 127.0.0.1") {}

  Client client() {
    auto c = NewClient(backend->url() + "/", http::Options{.caFile = caFile()});
    EXPECT_TRUE(c) << c.error().message();
    return *c;
  }

  std::string state() {
    auto a = mock::call(backend->port(), {.target = "/admin/state", .caFile = caFile()});
    return a ? a->body : a.error().message();
  }
};

TEST_F(MockEnrolment, IntentThenPollsUntilApproved) {
  start({"--pin", "654321", "--approve-after", "2", "--next-poll-seconds", "3"});
  Client c = client();
  auto intent = c.EnrolIntent(ctx, "machine-1", "ws-<1>", "aarch64");
  ASSERT_TRUE(intent) << intent.error().message();
  EXPECT_EQ(intent->Status, "pending");
  EXPECT_EQ(intent->PIN, "654321");
  // The mock accepts only the exact compact body; it recorded what it was sent.
  EXPECT_THAT(state(), HasSubstr(R"("hostname":"ws-<1>")"));

  auto first = c.EnrolPoll(ctx, "machine-1");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->Status, "pending");
  EXPECT_EQ(first->NextPollSeconds, 3);
  EXPECT_FALSE(first->Result);

  auto second = c.EnrolPoll(ctx, "machine-1");
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_EQ(second->Status, "approved");
  ASSERT_TRUE(second->Result);
  const auto& cred = second->Result->Credential;
  EXPECT_EQ(cred.Bearer.Reveal(), "mock-credential");
  EXPECT_EQ(cred.MachineRecordID, "mock-record-1");
  EXPECT_EQ(cred.LocalUserPassword.Reveal(), "mock-local-password");
  EXPECT_EQ(cred.InfluxDB.WriteToken.Reveal(), "mock-influx-token");
  EXPECT_EQ(cred.InfluxDB.Bucket, "machines");
  ASSERT_TRUE(second->Result->Meshcentral);
  EXPECT_EQ(second->Result->Meshcentral->MeshID.Reveal(), "mock-mesh-id");
  EXPECT_EQ(second->Result->MachineName, "kdr-mock-01");
}

TEST_F(MockEnrolment, ExpiredWindowIsATypedError) {
  start({"--expire-on-poll", "1", "--expire-status", "410"});
  Client c = client();
  ASSERT_TRUE(c.EnrolIntent(ctx, "machine-2", "ws", "amd64"));
  auto poll = c.EnrolPoll(ctx, "machine-2");
  ASSERT_FALSE(poll);
  const EnrolError* e = as<EnrolError>(poll.error());
  ASSERT_TRUE(e) << poll.error().message();
  EXPECT_EQ(e->Code, "credential_expired");
  EXPECT_EQ(e->Status, 410);
  EXPECT_EQ(poll.error().message(), "enrolment failed (credential_expired): " + e->Message);
}

TEST_F(MockEnrolment, AlreadyApprovedWithoutMeshcentral) {
  start({"--already-approved", "on", "--meshcentral", "null"});
  Client c = client();
  auto intent = c.EnrolIntent(ctx, "machine-3", "ws", "amd64");
  ASSERT_TRUE(intent) << intent.error().message();
  EXPECT_EQ(intent->Status, "already_approved");
  auto poll = c.EnrolPoll(ctx, "machine-3");
  ASSERT_TRUE(poll) << poll.error().message();
  ASSERT_TRUE(poll->Result);
  EXPECT_FALSE(poll->Result->Meshcentral);
}

TEST_F(MockEnrolment, BackendErrorsAndUntrustedCertificates) {
  start({});
  Client c = client();
  auto unknown = c.EnrolPoll(ctx, "never-announced");
  ASSERT_FALSE(unknown);
  ASSERT_TRUE(as<EnrolError>(unknown.error()));
  EXPECT_EQ(as<EnrolError>(unknown.error())->Code, "unknown_machine");

  auto bad = c.EnrolIntent(ctx, "machine-4", "ws", "sparc");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("enrolment failed (bad_request)"));

  // The system trust store does not know the test CA.
  auto untrusting = NewClient(backend->url());
  ASSERT_TRUE(untrusting);
  auto refused = untrusting->EnrolIntent(ctx, "machine-4", "ws", "amd64");
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), StartsWith("calling enrol-intent endpoint: "));
}

}  // namespace
}  // namespace kdr::enroll

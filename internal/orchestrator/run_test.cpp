/*
 * Exercises runPipeline with the real enrolment stage against a fake system and a scripted
 * backend, and with stub stages in place of the later ones. The stubs append their names to a
 * shared list, so a test reads from it which stages ran and in what order. One test looks at the
 * real stage table without running it.
 */
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "internal/orchestrator/run.h"

namespace kdr::orchestrator {
namespace {

using ::testing::ElementsAre;

// Answers one intent as already approved and the first poll with the approval.
struct ApprovingBackend : enroll::Backend {
  // Set before the run to make the intent request fail, which ends enrolment before any poll.
  bool fail = false;
  kdr::Result<enroll::IntentResponse> EnrolIntent(Context&, const std::string&, const std::string&,
                                                  const std::string&) override {
    if (fail) return kdr::fail(Error::New("enrol-intent failed: unexpected status 500"));
    return enroll::IntentResponse{.Status = "already_approved"};
  }
  kdr::Result<enroll::PollResponse> EnrolPoll(Context&, const std::string&) override {
    return enroll::PollResponse{
        .Status = "approved",
        .Result = enroll::EnrolResult{
            .Credential = {.Bearer = credential::Secret("b"), .LocalUserPassword = credential::Secret("pw")},
            .MachineName = "lab-1"}};
  }
};

struct PipelineTest : ::testing::Test {
  // Members are constructed in declaration order, so the system, streams and backend come before
  // the console and installer that are built from them.
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console{out, in};
  ApprovingBackend backend;
  Context ctx;
  Installer inst{.Sys = fs,
                 .UI = console,
                 .EnrollClient = backend,
                 .MachineID = "mid",
                 .Hostname = "host",
                 .AdminURL = "https://console.example/admin/machines",
                 .BaseURL = "https://api.example/",
                 .CredPath = "/home/korvane/.kdr-machine-credentials",
                 .Arch = "amd64"};
  std::vector<std::string> ran;

  // The lambda copies name and result, which are gone once this function returns. It compares
  // addresses, so a pipeline that passed a copy of the installer or context would fail here.
  LaterStage stage(std::string name, Error result = {}) {
    return {name, [this, name, result](const Installer& i, const Result& r, Context& c) {
              EXPECT_EQ(&i, &inst);
              EXPECT_EQ(&c, &ctx);
              EXPECT_TRUE(r.Enrolled);
              EXPECT_EQ(r.MachineName, "lab-1");
              ran.push_back(name);
              return result;
            }};
  }
};

TEST_F(PipelineTest, RunsTheLaterStagesInOrderWithTheSameContext) {
  Error err = runPipeline(inst, ctx, {stage("mesh"), stage("setup"), stage("rustdesk"), stage("agent"), stage("converge")});
  EXPECT_FALSE(err) << err.message();
  EXPECT_THAT(ran, ElementsAre("mesh", "setup", "rustdesk", "agent", "converge"));
  // The enrolment stage ran with the installer's fields.
  EXPECT_TRUE(fs.files.contains(inst.CredPath));
}

TEST_F(PipelineTest, FirstStageErrorEndsTheRunUnchanged) {
  const Error setupFailed = Error::New("setting hostname: invalid");
  Error err = runPipeline(inst, ctx, {stage("mesh"), stage("setup", setupFailed), stage("rustdesk")});
  EXPECT_TRUE(err.same(setupFailed));
  // The missing "rustdesk" shows that nothing runs after the failing stage, while the failing
  // stage itself is still recorded.
  EXPECT_THAT(ran, ElementsAre("mesh", "setup"));
}

TEST_F(PipelineTest, EnrolmentFailureRunsNothingElse) {
  backend.fail = true;
  Error err = runPipeline(inst, ctx, {stage("mesh")});
  // The full text is compared, so a prefix added on the way up would fail the test.
  EXPECT_EQ(err.message(), "enrol-intent failed: unexpected status 500");
  EXPECT_TRUE(ran.empty());
}

TEST_F(PipelineTest, TheLaterStagesAreTheFiveInOrder) {
  std::vector<std::string> names;
  // Reads only the names, so none of the real stages touches the machine.
  for (const auto& s : laterStages()) names.push_back(s.name);
  EXPECT_THAT(names, ElementsAre("mesh", "setup", "rustdesk", "agent", "converge"));
}

}  // namespace
}  // namespace kdr::orchestrator

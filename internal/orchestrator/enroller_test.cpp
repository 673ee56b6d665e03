#include <algorithm>
#include <deque>
#include <limits>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/credential/credential_file.h"
#include "tests/support/fake_system.h"
#include "tests/support/screen.h"
#include "internal/orchestrator/enroller.h"

namespace kdr::orchestrator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

using Clock = std::chrono::steady_clock;

constexpr const char* credPath = "/home/korvane/.kdr-machine-credentials";

// A backend that answers from scripts and records what it was asked, and when.
struct FakeBackend : enroll::Backend {
  std::deque<kdr::Result<enroll::IntentResponse>> intents;
  std::deque<kdr::Result<enroll::PollResponse>> polls;
  std::vector<std::string> calls;
  std::vector<Clock::time_point> callTimes;
  std::function<void()> onPoll;  // runs before each poll answers

  kdr::Result<enroll::IntentResponse> EnrolIntent(Context&, const std::string& machineID, const std::string& hostname,
                                                  const std::string& arch) override {
    calls.push_back(fmt::format("intent {} {} {}", machineID, hostname, arch));
    callTimes.push_back(Clock::now());
    if (intents.empty()) return fail(Error::New("no scripted intent left"));
    auto r = intents.front();
    intents.pop_front();
    return r;
  }
  kdr::Result<enroll::PollResponse> EnrolPoll(Context&, const std::string& machineID) override {
    calls.push_back("poll " + machineID);
    callTimes.push_back(Clock::now());
    if (onPoll) onPoll();
    if (polls.empty()) return fail(Error::New("no scripted poll left"));
    auto r = polls.front();
    polls.pop_front();
    return r;
  }

  void intent(std::string status, std::string pin) { intents.push_back(enroll::IntentResponse{status, pin}); }
  void pending(std::int64_t next = 0) { polls.push_back(enroll::PollResponse{.Status = "pending", .NextPollSeconds = next}); }
  void status(std::string s) { polls.push_back(enroll::PollResponse{.Status = s}); }
  void approved(enroll::EnrolResult r) {
    polls.push_back(enroll::PollResponse{.Status = "approved", .Result = std::move(r)});
  }
  void pollError(Error e) { polls.push_back(fail(std::move(e))); }
};

enroll::EnrolResult approval() {
  return enroll::EnrolResult{
      .Credential = {.Bearer = credential::Secret("bearer-1"),
                     .MachineRecordID = "rec-1",
                     .LocalUserPassword = credential::Secret("pw-1"),
                     .MachineID = "id-from-backend",
                     .InfluxDB = {.WriteToken = credential::Secret("tok"), .URL = "https://influx", .Org = "o", .Bucket = "b"}},
      .Meshcentral = credential::Meshcentral{.ServerURL = "wss://mesh", .MeshID = credential::Secret("mesh-1")},
      .MachineName = "lab-07",
  };
}

std::string fileFor(const credential::Credential& c, std::optional<credential::Meshcentral> mc) {
  credential::credentialFile f;
  static_cast<credential::Credential&>(f) = c;
  f.Meshcentral = std::move(mc);
  return *credential::encodeCredentialFile(f);
}

// What a first enrolment shows, approved at the first poll.
const std::string firstEnrolment =
    "\u2192 Ensuring user 'korvane'\u2026 done (0.0s)\n"
    "\u2192 Creating KDR directory skeleton\u2026 done (0.0s)\n"
    "\u2192 Submitting enrolment intent\u2026 done (0.0s)\n"
    "\n"
    "Enrolment PIN: 123 456\n"
    "\n"
    "Waiting for an admin to approve this machine at:\n"
    "  https://console.example/admin/machines\n"
    "(Press Ctrl-C to abort)\n"
    "\u2192 Persisting machine credentials\u2026 done (0.0s)\n"
    "\u2192 Setting password for 'korvane'\u2026 done (0.0s)\n";

// Step lines end in a duration; the tests compare transcripts with it zeroed.
std::string withoutDurations(std::string s) {
  for (std::size_t i = 0; (i = s.find(" (", i)) != std::string::npos; ++i) {
    auto end = s.find("s)\n", i);
    if (end == std::string::npos) break;
    s.replace(i, end + 2 - i, " (0.0s)");
  }
  return s;
}

struct EnrollerTest : ::testing::Test {
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI console{out, in};
  FakeBackend backend;
  Context ctx;
  Enroller enroller{
      .Sys = fs,
      .UI = console,
      .Client = backend,
      .MachineID = "local-id",
      .Hostname = "ubuntu",
      .AdminURL = "https://console.example/admin/machines",
      .CredPath = credPath,
      .Arch = "amd64",
      .PollInterval = 1ms,
  };

  void answer(const std::string& text) {
    in.clear();
    in.str(text);
  }
  std::string transcript() const { return withoutDurations(out.str()); }
};

TEST_F(EnrollerTest, FreshMachineEnrolsAndPersists) {
  backend.intent("pending", "123456");
  backend.pending();
  backend.pending();
  backend.approved(approval());

  auto res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message();

  EXPECT_TRUE(res->Enrolled);
  EXPECT_EQ(res->MachineName, "lab-07");
  ASSERT_TRUE(res->Credential);
  EXPECT_EQ(res->Credential->MachineID, "local-id");
  EXPECT_EQ(res->Meshcentral, approval().Meshcentral);
  EXPECT_THAT(backend.calls, ElementsAre("intent local-id ubuntu amd64", "poll local-id", "poll local-id", "poll local-id"));

  EXPECT_EQ(transcript(), firstEnrolment);

  // The stored machine_id is the local identity, not the backend's.
  auto expected = approval().Credential;
  expected.MachineID = "local-id";
  const auto& file = fs.files.at(credPath);
  EXPECT_EQ(file.content, fileFor(expected, approval().Meshcentral));
  EXPECT_EQ(file.mode, 0600u);
  EXPECT_EQ(file.owner, "korvane");
  EXPECT_EQ(fs.users.at("korvane").password, "pw-1");
  // The file is replaced by the write alone, never removed first; the password is set last.
  EXPECT_FALSE(fs.called("RemoveFile"));
  auto from = std::find(fs.calls.begin(), fs.calls.end(), std::string("WriteFile ") + credPath + " 0600 korvane");
  ASSERT_NE(from, fs.calls.end());
  EXPECT_THAT(std::vector<std::string>(from, fs.calls.end()),
              ElementsAre(std::string("WriteFile ") + credPath + " 0600 korvane", "SetPassword korvane"));
}

TEST_F(EnrollerTest, AccountAndSkeletonAreEnsuredFirst) {
  backend.intent("already_approved", "");
  backend.approved(approval());
  ASSERT_TRUE(enroller.Run(ctx));
  auto until = std::find(fs.calls.begin(), fs.calls.end(), std::string("FileExists ") + credPath);
  EXPECT_THAT(std::vector<std::string>(fs.calls.begin(), until),
              ElementsAre("UserExists korvane", "CreateUser korvane /home/korvane /bin/bash  create-home",
                          "LoginShell korvane", "AddUserToGroup korvane sudo",
                          "Mkdir /home/korvane/packages 0755 korvane", "Mkdir /home/korvane/measurements 0755 korvane",
                          "Mkdir /home/korvane/configuration 0755 korvane"));
}

TEST_F(EnrollerTest, AccountFailuresStopTheStage) {
  struct Case {
    const char* failOn;
    const char* wantTail;  // end of the transcript
  };
  const Case cases[] = {
      {"UserExists", "\u2192 Ensuring user 'korvane'\u2026 failed (0.0s)\n"},
      {"CreateUser", "\u2192 Ensuring user 'korvane'\u2026 failed (0.0s)\n"},
      {"AddUserToGroup", "\u2192 Ensuring user 'korvane'\u2026 failed (0.0s)\n"},
      {"Mkdir /home/korvane/measurements 0755 korvane", "\u2192 Creating KDR directory skeleton\u2026 failed (0.0s)\n"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem machine;
    std::ostringstream log;
    std::istringstream none;
    ui::UI u(log, none);
    FakeBackend b;
    machine.failOn(c.failOn, "boom");
    Enroller e{.Sys = machine, .UI = u, .Client = b, .CredPath = credPath};
    auto res = e.Run(ctx);
    ASSERT_FALSE(res) << c.failOn;
    EXPECT_EQ(res.error().message(), "boom");
    EXPECT_TRUE(withoutDurations(log.str()).ends_with(c.wantTail)) << c.failOn << "\n" << log.str();
    EXPECT_TRUE(b.calls.empty());
    EXPECT_FALSE(machine.called("Mkdir /home/korvane/configuration"));
  }
}

TEST_F(EnrollerTest, AlreadyApprovedPollsAtOnceWithoutPIN) {
  enroller.PollInterval = 3s;
  backend.intent("already_approved", "");
  backend.approved(approval());
  auto res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message();
  ASSERT_EQ(backend.callTimes.size(), 2u);
  EXPECT_LT(backend.callTimes[1] - backend.callTimes[0], 2s);  // not the three-second interval
  EXPECT_THAT(out.str(), HasSubstr("This machine was previously approved; collecting credentials\u2026\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("Enrolment PIN")));
}

TEST_F(EnrollerTest, FirstPollWaitsOneIntervalAfterThePIN) {
  enroller.PollInterval = 80ms;
  backend.intent("pending", "123456");
  backend.approved(approval());
  ASSERT_TRUE(enroller.Run(ctx));
  ASSERT_EQ(backend.callTimes.size(), 2u);
  EXPECT_GE(backend.callTimes[1] - backend.callTimes[0], 80ms);
}

// On a terminal the wait for the approval says how long it has lasted, and leaves the screen
// as a run elsewhere prints it.
TEST_F(EnrollerTest, OnATerminalTheWaitForApprovalCountsItsSeconds) {
  console.setTerminal([] { return 80; });
  enroller.PollInterval = 1100ms;
  backend.intent("pending", "123456");
  backend.approved(approval());
  ASSERT_TRUE(enroller.Run(ctx));
  EXPECT_THAT(out.str(), HasSubstr("(Press Ctrl-C to abort)\n\rWaiting for approval\u2026 0 s so far\x1b[K"));
  EXPECT_THAT(out.str(), HasSubstr("\rWaiting for approval\u2026 1 s so far\x1b[K"));
  EXPECT_EQ(withoutDurations(kdr::testing::screenText(out.str())), firstEnrolment);
}

TEST_F(EnrollerTest, PositiveNextPollSecondsStaysInForce) {
  backend.intent("pending", "123456");
  backend.pending(1);
  backend.pending(0);  // keeps the one second
  backend.approved(approval());
  ASSERT_TRUE(enroller.Run(ctx));
  ASSERT_EQ(backend.callTimes.size(), 4u);
  EXPECT_GE(backend.callTimes[2] - backend.callTimes[1], 1s);
  EXPECT_GE(backend.callTimes[3] - backend.callTimes[2], 1s);
}

// After "already_approved" the interval is zero until the backend names one; pending
// answers without one must not make the polls follow each other at once.
TEST_F(EnrollerTest, PollsNeverFollowEachOtherAtOnce) {
  enroller.PollInterval = 200ms;  // the floor is one second, or a shorter interval the stage has
  backend.intent("already_approved", "");
  backend.pending();
  backend.pending();
  backend.approved(approval());
  ASSERT_TRUE(enroller.Run(ctx));
  ASSERT_EQ(backend.callTimes.size(), 4u);
  EXPECT_GE(backend.callTimes[2] - backend.callTimes[1], 200ms);
  EXPECT_GE(backend.callTimes[3] - backend.callTimes[2], 200ms);
}

TEST_F(EnrollerTest, CancellationEndsTheWait) {
  // A huge suggested delay must still be a wait, ended here only by cancellation.
  backend.intent("pending", "123456");
  backend.pending(std::numeric_limits<std::int64_t>::max());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  auto res = enroller.Run(ctx);
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), ErrCanceled));
  EXPECT_EQ(backend.calls.size(), 2u);
  EXPECT_FALSE(fs.files.contains(credPath));
}

TEST_F(EnrollerTest, PollOutcomesThatEndTheStage) {
  const Error network = Error::New("calling enrol-poll endpoint: connection refused");
  const Error unknown = enroll::newEnrolError({.Code = "unknown_machine", .Message = "no intent", .Status = 404});
  const Error hostile =
      enroll::newEnrolError({.Code = "bad\x1b[0m", .Message = "see\x1b]0;owned\x07\r\n\u009b2J", .Status = 400});
  struct Case {
    const char* name;
    std::function<void(FakeBackend&)> script;
    std::string want;
  };
  const Case cases[] = {
      {"rejected", [](FakeBackend& b) { b.status("rejected"); }, "enrolment rejected by admin"},
      {"unknown status", [](FakeBackend& b) { b.status("expired"); }, "unexpected poll status \"expired\""},
      {"status in other case", [](FakeBackend& b) { b.status("Approved"); }, "unexpected poll status \"Approved\""},
      {"empty status", [](FakeBackend& b) { b.status(""); }, "unexpected poll status \"\""},
      {"network", [&](FakeBackend& b) { b.pollError(network); }, network.message()},
      {"other backend error", [&](FakeBackend& b) { b.pollError(unknown); }, "enrolment failed (unknown_machine): no intent"},
      {"backend text with control characters", [&](FakeBackend& b) { b.pollError(hostile); },
       R"(enrolment failed (bad\x1b[0m): see\x1b]0;owned\x07\x0d\x0a\u009b2J)"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem machine;
    std::ostringstream log;
    std::istringstream none;
    ui::UI u(log, none);
    FakeBackend b;
    b.intent("pending", "123456");
    b.pending();
    c.script(b);
    Enroller e{.Sys = machine, .UI = u, .Client = b, .MachineID = "m", .CredPath = credPath, .PollInterval = 1ms};
    auto res = e.Run(ctx);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(), c.want) << c.name;
    EXPECT_EQ(b.calls.size(), 3u) << c.name << ": a failed poll is not retried";
    EXPECT_FALSE(machine.files.contains(credPath)) << c.name;
    EXPECT_FALSE(machine.called("SetPassword")) << c.name;
  }
  // Errors pass through unchanged, so callers can still test them.
  FakeBackend b;
  b.intent("pending", "123456");
  b.pollError(network);
  auto res = Enroller{.Sys = fs, .UI = console, .Client = b, .PollInterval = 1ms}.Run(ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), network));
}

TEST_F(EnrollerTest, ExpiredApprovalWindowRestartsTheIntent) {
  enroller.PollInterval = 30ms;
  backend.intent("pending", "111222");
  backend.pending(2);  // two seconds, until the new intent resets the interval
  backend.pollError(enroll::newEnrolError({.Code = "credential_expired", .Status = 410}));
  backend.intent("pending", "333444");
  backend.approved(approval());

  auto res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_THAT(backend.calls, ElementsAre("intent local-id ubuntu amd64", "poll local-id", "poll local-id",
                                         "intent local-id ubuntu amd64", "poll local-id"));
  EXPECT_GE(backend.callTimes[2] - backend.callTimes[1], 2s);
  EXPECT_GE(backend.callTimes[4] - backend.callTimes[3], 30ms);
  // Well short of the two seconds it would be without the reset, even on a loaded machine.
  EXPECT_LT(backend.callTimes[4] - backend.callTimes[3], 1500ms);
  std::string t = transcript();
  EXPECT_THAT(t, HasSubstr("(Press Ctrl-C to abort)\n"
                           "Approval window expired; restarting enrolment intent\u2026\n"
                           "\n"
                           "Enrolment PIN: 333 444\n"));
  // The second intent has no step line of its own.
  EXPECT_EQ(t.find("Submitting enrolment intent"), t.rfind("Submitting enrolment intent"));
}

TEST_F(EnrollerTest, IntentFailures) {
  const Error down = Error::New("calling enrol-intent endpoint: connection refused");
  backend.intents.push_back(fail(down));
  auto res = enroller.Run(ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(is(res.error(), down));
  EXPECT_TRUE(transcript().ends_with("\u2192 Submitting enrolment intent\u2026 failed (0.0s)\n"));

  // A failing re-submitted intent shows no step.
  FakeBackend b;
  b.intent("pending", "123456");
  b.pollError(enroll::newEnrolError({.Code = "credential_expired", .Status = 503}));
  b.intents.push_back(fail(down));
  std::ostringstream log;
  std::istringstream none;
  ui::UI u(log, none);
  auto again = Enroller{.Sys = fs, .UI = u, .Client = b, .PollInterval = 1ms}.Run(ctx);
  ASSERT_FALSE(again);
  EXPECT_TRUE(is(again.error(), down));
  EXPECT_TRUE(log.str().ends_with("Approval window expired; restarting enrolment intent\u2026\n"));
}

TEST_F(EnrollerTest, KeepsExistingCredentialsWhenNotReEnrolling) {
  auto stored = approval().Credential;
  fs.addFile(credPath, fileFor(stored, std::nullopt), 0600, "korvane");
  for (const char* reply : {"", "\n", "no\n", "ye\n"}) {
    out.str("");
    answer(reply);
    auto res = enroller.Run(ctx);
    ASSERT_TRUE(res) << reply << res.error().message();
    EXPECT_FALSE(res->Enrolled);
    EXPECT_EQ(res->Credential, stored);
    EXPECT_FALSE(res->Meshcentral);
    EXPECT_EQ(res->MachineName, "");
    EXPECT_THAT(out.str(), HasSubstr("Machine credentials already exist. Re-enrol this machine? [y/N]: "
                                     "Keeping existing credentials; continuing with system setup.\n"));
  }
  EXPECT_TRUE(backend.calls.empty());
  EXPECT_FALSE(fs.called("SetPassword"));
  EXPECT_FALSE(fs.called("WriteFile"));
}

// A run is cut short after storing the credentials: it has noted the password and the host
// name as still to be done, and the next run, keeping the credentials, does them.
TEST_F(EnrollerTest, AnEnrolmentCutShortIsFinishedByTheNextRun) {
  const std::string note = std::string(credPath) + ".unfinished";
  backend.intent("pending", "123456");
  backend.approved(approval());
  fs.failOn("SetPassword", "killed");
  ASSERT_FALSE(enroller.Run(ctx));
  EXPECT_EQ(fs.files.at(note).content, "lab-07\n");
  EXPECT_EQ(fs.files.at(note).mode, 0600u);
  auto noted = std::find(fs.calls.begin(), fs.calls.end(), "WriteFile " + note + " 0600 ");
  EXPECT_LT(noted, std::find(fs.calls.begin(), fs.calls.end(), std::string("WriteFile ") + credPath + " 0600 korvane"));

  fs.failures.clear();
  out.str("");
  auto res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message();
  // The later stages treat it as the fresh enrolment it finishes (the agent is replaced).
  EXPECT_TRUE(res->Enrolled);
  EXPECT_EQ(res->MachineName, "lab-07");
  EXPECT_EQ(res->Unfinished, note);
  EXPECT_EQ(fs.users.at("korvane").password, "pw-1");
  EXPECT_THAT(transcript(), HasSubstr("Keeping existing credentials; continuing with system setup.\n"
                                      "An earlier run stopped before it had finished enrolling this machine; "
                                      "finishing it.\n"
                                      "\u2192 Setting password for 'korvane'\u2026 done (0.0s)\n"));
  EXPECT_EQ(backend.calls.size(), 2u);  // no second enrolment

  // A run that enrols hands the note on too; the setup stage removes it.
  answer("y\n");
  backend.intent("pending", "123456");
  backend.approved(approval());
  res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_EQ(res->Unfinished, note);
}

TEST_F(EnrollerTest, ReEnrolReplacesTheFileOnlyAfterApproval) {
  const std::string old = fileFor(approval().Credential, std::nullopt);
  fs.addFile(credPath, old, 0600, "korvane");
  answer("YES\n");
  backend.intent("pending", "123456");
  backend.onPoll = [&] { EXPECT_EQ(fs.files.at(credPath).content, old); };
  backend.status("rejected");
  auto res = enroller.Run(ctx);
  ASSERT_FALSE(res);
  EXPECT_EQ(fs.files.at(credPath).content, old);

  answer("y\n");
  backend.intent("pending", "123456");
  backend.approved(approval());
  res = enroller.Run(ctx);
  ASSERT_TRUE(res) << res.error().message();
  EXPECT_TRUE(res->Enrolled);
  EXPECT_NE(fs.files.at(credPath).content, old);
}

TEST_F(EnrollerTest, StoredCredentialProblems) {
  struct Case {
    const char* name;
    std::function<void(sys::FakeSystem&)> setup;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"damaged file", [](sys::FakeSystem& s) { s.addFile(credPath, "{\"credential\": 1"); },
       "parsing existing credentials: "},
      {"wrong type", [](sys::FakeSystem& s) { s.addFile(credPath, R"({"influxdb": []})"); },
       "parsing existing credentials: "},
      {"unreadable",
       [](sys::FakeSystem& s) {
         s.addFile(credPath, "{}");
         s.failOn("ReadFile", "permission denied");
       },
       "reading existing credentials: permission denied"},
      {"existence check fails", [](sys::FakeSystem& s) { s.failOn("FileExists", "stat failed"); }, "stat failed"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem machine;
    c.setup(machine);
    std::ostringstream log;
    std::istringstream none;
    ui::UI u(log, none);
    FakeBackend b;
    auto res = Enroller{.Sys = machine, .UI = u, .Client = b, .CredPath = credPath}.Run(ctx);
    ASSERT_FALSE(res) << c.name;
    EXPECT_THAT(res.error().message(), ::testing::StartsWith(c.wantPrefix)) << c.name;
    EXPECT_TRUE(b.calls.empty()) << c.name;
  }
}

TEST_F(EnrollerTest, UnreadableAnswerEndsTheStage) {
  fs.addFile(credPath, "{}");
  in.setstate(std::ios::badbit);
  auto res = enroller.Run(ctx);
  ASSERT_FALSE(res);
  EXPECT_TRUE(backend.calls.empty());
}

TEST_F(EnrollerTest, PersistFailures) {
  struct Case {
    const char* failOn;
    const char* wantTail;
    bool fileWritten;
  };
  const Case cases[] = {
      // A failed write leaves the previous credentials, not none.
      {"WriteFile", "\u2192 Persisting machine credentials\u2026 failed (0.0s)\n", false},
      {"SetPassword", "\u2192 Setting password for 'korvane'\u2026 failed (0.0s)\n", true},
  };
  for (const auto& c : cases) {
    sys::FakeSystem machine;
    machine.addFile(credPath, "previous", 0600, "korvane");
    machine.failOn(c.failOn, "boom");
    std::ostringstream log;
    std::istringstream none;
    ui::UI u(log, none);
    FakeBackend b;
    Enroller e{.Sys = machine, .UI = u, .Client = b, .MachineID = "m", .CredPath = credPath};
    auto cred = approval().Credential;
    Error err = e.persist(cred, std::nullopt);
    ASSERT_TRUE(err) << c.failOn;
    EXPECT_EQ(err.message(), "boom");
    EXPECT_TRUE(withoutDurations(log.str()).ends_with(c.wantTail)) << c.failOn;
    EXPECT_EQ(machine.files.at(credPath).content != "previous", c.fileWritten) << c.failOn;
    EXPECT_EQ(machine.called("SetPassword"), c.fileWritten) << c.failOn;
  }
}

TEST_F(EnrollerTest, PersistRefusesUnencodableRecords) {
  credential::Credential cred = approval().Credential;
  sys::FakeSystem machine;
  std::ostringstream log;
  std::istringstream none;
  ui::UI u(log, none);
  Enroller bad{.Sys = machine, .UI = u, .Client = backend, .MachineID = "id\xff", .CredPath = credPath};
  Error err = bad.persist(cred, std::nullopt);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("encoding credentials: "));
  EXPECT_EQ(log.str(), "");
  EXPECT_TRUE(machine.calls.empty());
}

// An empty password on korvane (sudo) or RustDesk is a login for anyone: credentials with one
// end the run before any password is set or any file written, fresh or kept.
TEST_F(EnrollerTest, CredentialsWithAnEmptyPasswordAreRefused) {
  auto empty = approval();
  empty.Credential.LocalUserPassword = credential::Secret("");
  struct Case {
    const char* name;
    std::function<void(sys::FakeSystem&, FakeBackend&)> script;
    const char* reply;
    std::string whatToDo;  // what the message adds to the refusal
  };
  const Case cases[] = {
      {"from enrolment",
       [&](sys::FakeSystem&, FakeBackend& b) {
         b.intent("pending", "123456");
         b.approved(empty);
       },
       "", ""},
      {"kept from an earlier run",
       [&](sys::FakeSystem& m, FakeBackend&) { m.addFile(credPath, fileFor(empty.Credential, std::nullopt)); },
       "n\n",
       std::string("; the credentials kept in ") + credPath +
           " are unusable: run kdr-install again and answer y to re-enrol this machine (until then every run "
           "stops here)"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem machine;
    FakeBackend b;
    c.script(machine, b);
    std::string before = machine.files.contains(credPath) ? machine.files.at(credPath).content : "";
    std::ostringstream log;
    std::istringstream reply(c.reply);
    ui::UI u(log, reply);
    Enroller e{.Sys = machine, .UI = u, .Client = b, .MachineID = "m", .CredPath = credPath, .PollInterval = 1ms};
    auto res = e.Run(ctx);
    ASSERT_FALSE(res) << c.name;
    EXPECT_EQ(res.error().message(),
              "the backend's credentials carry an empty local_user_password; refusing to set an empty "
              "password for 'korvane' and RustDesk" + c.whatToDo)
        << c.name;
    EXPECT_FALSE(machine.called("SetPassword")) << c.name;
    EXPECT_FALSE(machine.called("WriteFile")) << c.name;
    EXPECT_THAT(log.str(), Not(HasSubstr("Persisting"))) << c.name;
    EXPECT_EQ(machine.files.contains(credPath) ? machine.files.at(credPath).content : "", before) << c.name;
  }
}

TEST_F(EnrollerTest, StoredFileRoundTripsThroughLoad) {
  auto cred = approval().Credential;
  ASSERT_FALSE(enroller.persist(cred, approval().Meshcentral));
  auto loaded = enroller.loadCredential();
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(static_cast<const credential::Credential&>(*loaded), cred);
  EXPECT_EQ(loaded->Meshcentral, approval().Meshcentral);
}

TEST_F(EnrollerTest, DisplayPIN) {
  struct Case {
    std::string pin;
    std::string line;
  };
  const Case cases[] = {
      {"123456", "Enrolment PIN: 123 456\n"},
      {"1234", "Enrolment PIN: 123 4\n"},
      {"123", "Enrolment PIN: 123 \n"},
      {"12", "Enrolment PIN: 12\n"},
      {"", "Enrolment PIN: \n"},
      // The backend's text cannot retitle the window or clear the screen.
      {"12\x1b]0;x\x07", "Enrolment PIN: 12\\x1b ]0;x\\x07\n"},
      {"\x1b[2J", "Enrolment PIN: \\x1b[2 J\n"},
  };
  for (const auto& c : cases) {
    out.str("");
    enroller.displayPIN(c.pin);
    EXPECT_EQ(out.str(), "\n" + c.line +
                             "\n"
                             "Waiting for an admin to approve this machine at:\n"
                             "  https://console.example/admin/machines\n"
                             "(Press Ctrl-C to abort)\n")
        << c.pin;
  }
}

TEST_F(EnrollerTest, AdminURLIsShownWithoutUserAndPassword) {
  enroller.AdminURL = "https://ops:hunter2@console.example/admin/machines";
  enroller.displayPIN("123456");
  EXPECT_THAT(out.str(), HasSubstr("  https://[REDACTED]@console.example/admin/machines\n"));
  EXPECT_THAT(out.str(), Not(HasSubstr("hunter2")));
}

TEST(PollInterval, DefaultsToTenSeconds) {
  sys::FakeSystem fs;
  std::ostringstream out;
  std::istringstream in;
  ui::UI u(out, in);
  FakeBackend b;
  Enroller e{.Sys = fs, .UI = u, .Client = b};
  EXPECT_EQ(e.pollInterval(), 10s);
  e.PollInterval = -5s;
  EXPECT_EQ(e.pollInterval(), 10s);
  e.PollInterval = 250ms;
  EXPECT_EQ(e.pollInterval(), 250ms);
}

}  // namespace
}  // namespace kdr::orchestrator

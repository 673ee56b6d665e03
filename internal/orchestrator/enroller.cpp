#include "internal/orchestrator/enroller.h"

#include "common/base/text.h"
#include "common/http/http.h"
#include "common/system/files.h"
#include "common/system/users.h"

namespace kdr::orchestrator {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view managementUser = "korvane";
constexpr std::string_view managementHome = "/home/korvane";
constexpr auto defaultPollInterval = 10s;
// Whatever the backend answers, polls never follow each other faster than this (or than a
// shorter interval the stage was given).
constexpr auto minPollGap = 1s;
// The longest wait a "next_poll_seconds" value can ask for. A larger value would overflow
// the clock arithmetic of the wait and turn it into no wait at all.
constexpr auto longestPollInterval = std::chrono::hours(24 * 365 * 100);

std::chrono::steady_clock::duration secondsInterval(std::int64_t seconds) {
  if (seconds >= std::chrono::duration_cast<std::chrono::seconds>(longestPollInterval).count()) {
    return longestPollInterval;
  }
  return std::chrono::seconds(seconds);
}

bool isCredentialExpired(const Error& err) {
  const auto* e = kdr::as<enroll::EnrolError>(err);
  return e && e->Code == "credential_expired";
}

// The password becomes korvane's (an account with sudo) and RustDesk's: empty, it would let
// anyone in at the console or remotely.
Error refuseEmptyPassword(const credential::Credential& cred) {
  if (!cred.LocalUserPassword.Reveal().empty()) return {};
  return Error::New(
      "the backend's credentials carry an empty local_user_password; refusing to set an empty "
      "password for 'korvane' and RustDesk");
}

}  // namespace

std::chrono::steady_clock::duration Enroller::pollInterval() const {
  return PollInterval > std::chrono::steady_clock::duration::zero() ? PollInterval : defaultPollInterval;
}

kdr::Result<orchestrator::Result> Enroller::Run(Context& ctx) {
  if (Error e = ensureUserAndSkeleton()) return fail(e);
  auto exists = Sys.FileExists(CredPath);
  if (!exists) return fail(exists.error());
  const std::string unfinished = unfinishedEnrolment(CredPath);
  if (*exists) {
    auto again = UI.Confirm("Machine credentials already exist. Re-enrol this machine?");
    if (!again) return fail(again.error());
    if (!*again) {
      auto kept = loadCredential();
      if (!kept) return fail(kept.error());
      if (Error e = refuseEmptyPassword(*kept)) {
        return fail(errorf("{}; the credentials kept in {} are unusable: run kdr-install again and answer y to "
                           "re-enrol this machine (until then every run stops here)",
                           e, CredPath));
      }
      UI.Info("Keeping existing credentials; continuing with system setup.");
      orchestrator::Result res{
          .Enrolled = false,
          .Credential = static_cast<const credential::Credential&>(*kept),
          .Meshcentral = kept->Meshcentral,
      };
      auto noted = Sys.FileExists(unfinished);
      if (!noted) return fail(noted.error());
      if (*noted) {
        auto name = Sys.ReadFile(unfinished);
        if (!name) return fail(name.error());
        UI.Info("An earlier run stopped before it had finished enrolling this machine; finishing it.");
        if (Error e = setPassword(*res.Credential)) return fail(e);
        // The run that stopped may not have reached the MeshCentral agent: one still running
        // belongs to the enrolment before.
        res.Enrolled = true;
        res.MachineName = std::string(trimSpace(*name));
        res.Unfinished = unfinished;
      }
      return res;
    }
  }
  auto enrolled = enrol(ctx);
  if (!enrolled) return fail(enrolled.error());
  if (Error e = refuseEmptyPassword(enrolled->Credential)) return fail(e);
  // Before the credentials are stored: from then on a run keeps them and learns from the note
  // alone that the password and the host name are still to be set.
  if (Error e = Sys.WriteFile(unfinished, enrolled->MachineName + "\n", 0600, "")) return fail(e);
  if (Error e = persist(enrolled->Credential, enrolled->Meshcentral)) return fail(e);
  return orchestrator::Result{
      .Enrolled = true,
      .Credential = enrolled->Credential,
      .Meshcentral = enrolled->Meshcentral,
      .MachineName = enrolled->MachineName,
      .Unfinished = unfinished,
  };
}

std::string unfinishedEnrolment(const std::string& credPath) { return credPath + ".unfinished"; }

Error Enroller::ensureUserAndSkeleton() {
  const std::string user(managementUser), home(managementHome);
  auto step = UI.Step("Ensuring user 'korvane'");
  Error e = sys::EnsureUser(Sys, user, sys::UserOptions{.Home = home, .Shell = "/bin/bash", .System = false, .CreateHome = true});
  if (!e) e = sys::EnsureLoginShell(Sys, user, "/bin/bash");
  if (!e) e = sys::EnsureUserInGroup(Sys, user, "sudo");
  if (e) {
    step.Fail();
    return e;
  }
  step.Done();

  auto skeleton = UI.Step("Creating KDR directory skeleton");
  if (Error se = sys::EnsureSkeleton(Sys, home, user)) {
    skeleton.Fail();
    return se;
  }
  skeleton.Done();
  return {};
}

kdr::Result<enroll::EnrolResult> Enroller::enrol(Context& ctx) {
  auto step = UI.Step("Submitting enrolment intent");
  auto intent = Client.EnrolIntent(ctx, MachineID, Hostname, Arch);
  if (!intent) {
    step.Fail();
    return fail(intent.error());
  }
  step.Done();

  std::chrono::steady_clock::duration interval{};
  // When the PIN was shown: a terminal shows how long the approval has been waited for.
  auto shown = std::chrono::steady_clock::now();
  if (intent->Status == "already_approved") {
    UI.Info("This machine was previously approved; collecting credentials\u2026");
  } else {
    displayPIN(intent->PIN);
    interval = pollInterval();
  }

  for (;;) {
    if (!UI.Sleep(ctx, interval, "Waiting for approval", shown)) return fail(ctx.err());
    auto poll = Client.EnrolPoll(ctx, MachineID);
    if (!poll) {
      if (!isCredentialExpired(poll.error())) return fail(poll.error());
      UI.Info("Approval window expired; restarting enrolment intent\u2026");
      auto again = Client.EnrolIntent(ctx, MachineID, Hostname, Arch);
      if (!again) return fail(again.error());
      displayPIN(again->PIN);
      shown = std::chrono::steady_clock::now();
      interval = pollInterval();
      continue;
    }
    if (poll->Status == "pending") {
      if (poll->NextPollSeconds > 0) interval = secondsInterval(poll->NextPollSeconds);
      interval = std::max(interval, std::min<std::chrono::steady_clock::duration>(minPollGap, pollInterval()));
    } else if (poll->Status == "approved") {
      if (!poll->Result) return fail(Error::New("approved enrolment answer carried no credentials"));
      return std::move(*poll->Result);
    } else if (poll->Status == "rejected") {
      return fail(Error::New("enrolment rejected by admin"));
    } else {
      return fail(errorf("unexpected poll status {}", quote(poll->Status)));
    }
  }
}

void Enroller::displayPIN(const std::string& pin) {
  UI.Info("");
  // A PIN too short to split (the backend promises at least three characters) is shown whole.
  // It is the backend's text: escaped, it cannot drive the terminal.
  if (pin.size() >= 3) {
    UI.Info("Enrolment PIN: {} {}", escapeControls(pin.substr(0, 3)), escapeControls(pin.substr(3)));
  } else {
    UI.Info("Enrolment PIN: {}", escapeControls(pin));
  }
  UI.Info("");
  UI.Info("Waiting for an admin to approve this machine at:");
  UI.Info("  {}", http::redactUrl(AdminURL));
  UI.Info("(Press Ctrl-C to abort)");
}

Error Enroller::persist(credential::Credential& cred, const std::optional<credential::Meshcentral>& mc) {
  if (Error e = refuseEmptyPassword(cred)) return e;
  cred.MachineID = MachineID;
  credential::credentialFile file;
  static_cast<credential::Credential&>(file) = cred;
  file.Meshcentral = mc;
  auto bytes = credential::encodeCredentialFile(file);
  if (!bytes) return errorf("encoding credentials: {}", bytes.error());

  const std::string user(managementUser);
  auto step = UI.Step("Persisting machine credentials");
  // The rename inside the write replaces the old file in one step: removing it first would
  // leave the machine with no credentials at all when the write fails.
  if (Error e = sys::WriteSecretFile(Sys, CredPath, *bytes, user)) {
    step.Fail();
    return e;
  }
  step.Done();
  return setPassword(cred);
}

Error Enroller::setPassword(const credential::Credential& cred) {
  auto pw = UI.Step("Setting password for 'korvane'");
  if (Error pe = Sys.SetPassword(std::string(managementUser), cred.LocalUserPassword.Reveal())) {
    pw.Fail();
    return pe;
  }
  pw.Done();
  return {};
}

kdr::Result<credential::credentialFile> Enroller::loadCredential() {
  auto text = Sys.ReadFile(CredPath);
  if (!text) return fail(errorf("reading existing credentials: {}", text.error()));
  auto file = credential::decodeCredentialFile(*text);
  if (!file) return fail(errorf("parsing existing credentials: {}", file.error()));
  return file;
}

}  // namespace kdr::orchestrator

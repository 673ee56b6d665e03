/*
 * Prepares and runs the stage that puts the MeshCentral agent on the machine. newMeshInstaller
 * gathers the settings from the installer, the enrolment result and the user database; Run then
 * makes the staging directory, downloads the agent and hands it to machine::EnsureMeshAgent. The
 * built record borrows from both arguments, so the system, the console and the enrolment result
 * must outlive it.
 */
#include "internal/orchestrator/mesh_installer.h"

#include <pwd.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <vector>

#include "common/base/text.h"
#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {

namespace {

const char* const kUser = "korvane";

kdr::Result<AccountInfo> lookupUserInDatabase(const std::string& name) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwnam_r reports failure through its return value; a zero return with found still null means
  // that no such user exists. The directory text lies in buf, so it is copied into AccountInfo
  // before the buffer goes.
  int rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) {
    std::string cause = std::strerror(rc);
    cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return fail(errorf("user: lookup username {}: {}", name, Error::New(cause)));
  }
  if (!found) return fail(errorf("user: unknown user {}", name));
  return AccountInfo{std::to_string(pw.pw_uid), pw.pw_dir};
}

kdr::Result<long> parseUid(const std::string& text) {
  long uid = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), uid);
  if (ec == std::errc::result_out_of_range) return fail(Error::New("value out of range"));
  // The number has to use up the whole text: "12a" stops at the a and is refused, as is an empty
  // string.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return fail(Error::New("invalid syntax"));
  }
  return uid;
}

}  // namespace

std::function<kdr::Result<AccountInfo>(const std::string& name)> lookupUser = lookupUserInDatabase;

kdr::Result<MeshInstaller> newMeshInstaller(const Installer& inst, const Result& res) {
  auto account = lookupUser(kUser);
  if (!account) return fail(errorf("looking up {} uid for mesh install: {}", kUser, account.error()));
  auto uid = parseUid(account->Uid);
  if (!uid) return fail(errorf("parsing {} uid {}: {}", kUser, quote(account->Uid), uid.error()));

  mesh::Fetcher fetcher = mesh::NewFetcher();
  fetcher.Interactive = inst.Interactive;
  sys::System& s = inst.Sys;
  // The runner captures the uid by value because the local result is gone by the time it is
  // called.
  return MeshInstaller{
      .Sys = s,
      .UI = inst.UI,
      .Fetcher = fetcher,
      .Runner = [&s, uid = *uid](const std::string& agentPath) { return s.RunMeshAgentInstall(agentPath, uid); },
      .Meshcentral = res.Meshcentral ? &*res.Meshcentral : nullptr,
      .Arch = inst.Arch,
      .StageDir = "/home/korvane/meshagent",
      .Enrolled = res.Enrolled,
      .BackendURL = inst.BaseURL,
      .Credential = res.Credential ? res.Credential->Bearer.Reveal() : "",
      .HomeDir = account->HomeDir,
      .User = kUser,
  };
}

Error runMeshStage(const Installer& inst, const Result& res, Context& ctx) {
  auto stage = newMeshInstaller(inst, res);
  if (!stage) return stage.error();
  return stage->Run(ctx);
}

Error MeshInstaller::Run(Context& ctx) {
  if (!Meshcentral) {
    UI.Info("Remote access not provisioned yet; skipping the MeshCentral agent.");
    return {};
  }
  if (Error err = Sys.Mkdir(StageDir, 0755, kUser)) return err;

  auto download = UI.Step("Downloading MeshCentral remote-access agent");
  auto files = Fetcher.Fetch(ctx, BackendURL, Arch, Credential, StageDir);
  if (!files) {
    // ErrNoMesh means the backend has no agent to give, which is a normal outcome: the step ends
    // as done and the pipeline goes on. Other errors fail the step and stop the run.
    if (is(files.error(), mesh::ErrNoMesh)) {
      download.Done();
      UI.Info("MeshCentral remote access not yet provisioned; skipping agent install.");
      return {};
    }
    download.Fail();
    return files.error();
  }
  download.Done();

  auto install = UI.Step("Installing MeshCentral remote-access agent");
  if (Error err = machine::EnsureMeshAgent(Sys, Runner, files->AgentPath, Enrolled, HomeDir, User)) {
    install.Fail();
    return err;
  }
  install.Done();
  return {};
}

}  // namespace kdr::orchestrator

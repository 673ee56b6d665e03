/*
 * Carries out service control, file capabilities and the remote-access programs by running
 * command-line tools. Plain commands go through run, which adds the elevation prefix and turns a
 * failure into an Error. Operations that need the output, a working directory or a closer look at
 * the exit status call runProcess themselves, and those that change something build their command
 * line with command() first. The operations at the end only return an error.
 */
#include "common/system/system.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/files.h"

namespace kdr::sys {
namespace {

Error notImplemented(std::string_view operation) {
  return Error::New(fmt::format("{}: not implemented", operation));
}

}  // namespace

// Inside the parentheses the name means the parameter, outside them the member, so the argument is
// moved into the field.
ExecSystem::ExecSystem(std::vector<std::string> elevate) : elevate(std::move(elevate)) {}

std::unique_ptr<ExecSystem> New() { return std::make_unique<ExecSystem>(); }

// Services.

Error ExecSystem::EnableService(const std::string& name) { return run("systemctl", {"enable", name}); }
Error ExecSystem::StartService(const std::string& name) { return run("systemctl", {"start", name}); }
Error ExecSystem::RestartService(const std::string& name) {
  return run("systemctl", {"restart", name});
}
Error ExecSystem::ReloadService(const std::string& name) { return run("systemctl", {"reload", name}); }
Error ExecSystem::DaemonReload() { return run("systemctl", {"daemon-reload"}); }

Result<bool> ExecSystem::ServiceActive(const std::string& name) {
  ProcessOptions opts;
  opts.output = ProcessOptions::Output::Discard;
  // A query that changes nothing, so it runs without the elevation prefix. Only a systemctl that
  // could not be started is an error; its exit status is the answer.
  ProcessResult r = runProcess("systemctl", {"is-active", "--quiet", name}, opts);
  if (!r.started) return fail(errorf("checking service {}: {}", quote(name), r.err));
  // Inactive, failed and unknown units all answer with a non-zero status.
  return !r.err;
}

// setcap wants the capabilities before the path, the reverse of the parameters here.
Error ExecSystem::SetCapabilities(const std::string& path, const std::string& caps) {
  return run("setcap", {caps, path});
}

// The remote-access programs.

Error ExecSystem::RunMeshAgentInstall(const std::string& agentPath, long uid) {
  // The agent reads meshagent.msh from its working directory.
  std::string setuid = fmt::format("--setuid={}", uid);
  // With the prefix {"sudo", "-n"} this becomes sudo -n env DEBIAN_FRONTEND=noninteractive, then
  // the agent and its arguments.
  Command cmd = command(agentPath, {"-fullinstall", "--copy-msh=1", setuid});
  ProcessOptions opts;
  opts.dir = dirOf(agentPath);
  ProcessResult r = runProcess(cmd.program, cmd.args, opts);
  if (!r.err) return {};
  return errorf("{} -fullinstall --copy-msh=1 {}: {}: {}", agentPath, setuid, r.err,
                truncateOutput(r.output));
}

Error ExecSystem::SetRustdeskPassword(const std::string& password) {
  Command cmd = command("rustdesk", {"--password", password});
  ProcessOptions opts;
  // The password is passed as an argument, so it is named here as secret; the messages below spell
  // out the command without it.
  opts.secretArgs = {password};
  ProcessResult r = runProcess(cmd.program, cmd.args, opts);
  if (r.err) return errorf("rustdesk --password: {}: {}", r.err, truncateOutput(r.output));
  // RustDesk exits 0 even when it could not reach a desktop session to apply the password;
  // only its "Done!" says it worked.
  if (r.output.find("Done!") == std::string::npos) {
    return Error::New(fmt::format(
        "rustdesk --password did not confirm success (no active desktop login session?): {}",
        truncateOutput(r.output)));
  }
  return {};
}

Error ExecSystem::SetRustdeskOption(const std::string& key, const std::string& value) {
  return run("rustdesk", {"--option", key, value});
}

Result<std::string> ExecSystem::GetRustdeskID() {
  ProcessResult r = runProcess("rustdesk", {"--get-id"});
  if (r.err) return fail(errorf("rustdesk --get-id: {}: {}", r.err, truncateOutput(r.output)));
  // The output ends in a newline that is not part of the ID; blank output gives an empty string,
  // not an error.
  return std::string(trimSpace(r.output));
}

// Operations the installer never calls.

Result<std::vector<std::string>> ExecSystem::DebServices(const std::string&) {
  return fail(notImplemented("DebServices"));
}
Error ExecSystem::InstallDebAllowDowngrades(const std::string&) {
  return notImplemented("InstallDebAllowDowngrades");
}
Error ExecSystem::StopService(const std::string&) { return notImplemented("StopService"); }

}  // namespace kdr::sys

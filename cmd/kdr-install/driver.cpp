#include "cmd/kdr-install/driver.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <iostream>
#include <system_error>

#include "cmd/kdr-install/entry.h"
#include "cmd/kdr-install/hooks.h"
#include "cmd/kdr-install/pipeline.h"
#include "common/base/context.h"
#include "common/base/text.h"
#include "common/download/logger.h"
#include "common/system/readfile.h"
#include "internal/config/config.h"
#include "internal/orchestrator/system_setup.h"
#include "internal/ui/fdreader.h"

namespace kdr::cmd {
namespace {

Error errnoError(int e) { return Error::New(std::error_code(e, std::generic_category()).message()); }

}  // namespace

std::vector<std::string> stripPauseFlag(const std::vector<std::string>& args) {
  std::vector<std::string> rest;
  for (const auto& a : args) {
    if (a != PauseFlag) rest.push_back(a);
  }
  return rest;
}

Result<config::Arch> preflightWith(ui::UI& u, const std::function<Error()>& detectOS,
                                   const std::string& buildArch) {
  auto osStep = u.Step("Verifying operating system (Ubuntu \u2265 22.04)");
  if (Error err = detectOS()) {
    osStep.Fail();
    return fail(err);
  }
  osStep.Done();

  auto archStep = u.Step("Detecting architecture");
  auto arch = config::ArchFor(buildArch);
  if (!arch) {
    archStep.Fail();
    return fail(arch.error());
  }
  archStep.Done();
  u.Info("Architecture: {}", arch->Dpkg);
  return arch;
}

Result<config::Arch> preflight(ui::UI& u) { return preflightWith(u, config::DetectOS, config::DetectArch()); }

sys::PolledWait consoleWait(ui::UI& u, sys::PolledWait::Duration budget) {
  return {.budget = budget, .report = [&u](const std::string& what, sys::PolledWait::Duration waited, bool over) {
            u.Wait(what, waited, over);
          }};
}

sys::PackageListRepair packageListRepair(ui::UI& u) {
  sys::PackageListRepair repair;
  repair.report = [&u](const std::string& line) { u.Note("{}", line); };
  return repair;
}

Result<std::string> readMachineIDFrom(const std::string& path) {
  auto entry = sys::readEntry(path);
  if (!entry) return fail(errorf("reading the machine ID: {}", entry.error()));
  std::string id(trimSpace(entry->content));
  if (id.empty()) return fail(Error::New(path + " is empty"));
  return id;
}

Result<std::string> readMachineID() { return readMachineIDFrom("/etc/machine-id"); }

Result<std::string> readHostname() {
  struct utsname names;
  if (uname(&names) != 0) return fail(errorf("reading hostname: {}", errnoError(errno)));
  return std::string(names.nodename);
}

Error run(const std::vector<std::string>& args) {
  // Standard input read directly, so a failed read is an error and not a "no".
  ui::FdReader reader(STDIN_FILENO);
  std::istream in(&reader);
  ui::UI u(std::cout, in);
  // The installer must survive its terminal window being closed mid-run; the commands it
  // starts inherit this.
  std::signal(SIGHUP, SIG_IGN);
  // Taken out of the environment before the first command starts, which would inherit it.
  orchestrator::kioskPasswordSetting();
  // On a terminal a download shows its progress on its step's line and its log records go
  // only to the run log; elsewhere the records are what scripts and logs read.
  if (ui::consoleIsTerminal()) {
    u.setTerminal([] { return ui::terminalColumns(STDOUT_FILENO); });
    download::setRecordsOnStandardError(false);
  }
  u.Info("kdr-install v{}", config::Version);

  std::vector<std::string> stripped = stripPauseFlag(args);
  if (!stripped.empty() && stripped[0] == "run-step") {
    std::vector<std::string> rest(stripped.begin() + 1, stripped.end());
    Error err = runStep(u, rest, [](ui::UI& su) {
      auto arch = preflight(su);
      return arch ? Error() : arch.error();
    });
    u.WriteClosing();
    return err;
  }

  auto cfg = config::Resolve(stripped, config::environment);
  if (!cfg) return cfg.error();
  auto arch = preflight(u);
  if (!arch) return arch.error();
  auto machineID = readMachineID();
  if (!machineID) return machineID.error();
  auto hostname = readHostname();
  if (!hostname) return hostname.error();

  // The program's own context is never cancelled: Ctrl-C ends the process.
  Context ctx;
  Error err = runInstaller(ctx, u, *cfg, *arch, *machineID, *hostname);
  // What the operator must do now (restart the machine) holds whether or not the run got to
  // its end.
  u.WriteClosing();
  if (err) return err;
  u.Info("Done. kdr-install has finished.");
  return {};
}

}  // namespace kdr::cmd

#include "cmd/kdr-install/driver.h"

#include <fcntl.h>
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
#include "internal/config/config.h"
#include "internal/orchestrator/system_setup.h"
#include "internal/ui/fdreader.h"

namespace kdr::cmd {
namespace {

Error errnoError(int e) { return Error::New(std::error_code(e, std::generic_category()).message()); }

// The whole content of the file at `path`.
Result<std::string> readWhole(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errnoError(errno));
  std::string content;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      close(fd);
      return fail(errnoError(e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return content;
}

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

Result<std::string> readMachineIDFrom(const std::string& path) {
  auto content = readWhole(path);
  if (!content) return fail(errorf("reading {}: {}", path, content.error()));
  std::string id(trimSpace(*content));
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
  u.Info("kdr-install v{}", config::Version);
  bool interactive = isatty(STDERR_FILENO) == 1;

  std::vector<std::string> stripped = stripPauseFlag(args);
  if (!stripped.empty() && stripped[0] == "run-step") {
    std::vector<std::string> rest(stripped.begin() + 1, stripped.end());
    return runStep(u, rest, [](ui::UI& su) {
      auto arch = preflight(su);
      return arch ? Error() : arch.error();
    });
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
  if (Error err = runInstaller(ctx, u, *cfg, *arch, *machineID, *hostname, interactive)) return err;
  u.Info("Done. kdr-install has finished.");
  return {};
}

}  // namespace kdr::cmd

#include "cmd/kdr-install/pipeline.h"

#include "cmd/kdr-install/driver.h"
#include "common/system/system.h"
#include "internal/agent/download.h"
#include "internal/enroll/client.h"
#include "internal/orchestrator/clock.h"
#include "internal/orchestrator/run.h"
#include "internal/rustdesk/fetch.h"

namespace kdr::cmd {
namespace {

// Where the installer keeps its own files on the machine.
constexpr const char* credPath = "/home/korvane/.kdr-machine-credentials";
constexpr const char* packagesDir = "/home/korvane/packages";
constexpr const char* rustdeskStageDir = "/home/korvane/rustdesk";

}  // namespace

Error runInstaller(Context& ctx, ui::UI& u, const config::Config& cfg, const config::Arch& arch,
                   const std::string& machineID, const std::string& hostname) {
  auto system = sys::New();
  auto wait = consoleWait(u, sys::packageLockBudget);
  system->waitForPackageLocks(&wait);
  // A certificate refused for its dates is the clock's fault as often as the server's: the
  // requests ask this machine's clock before they give up.
  auto clockWait = consoleWait(u, sys::clockSyncBudget);
  http::setClockCheck([&](const http::CertificateTimeError& refused) {
    return orchestrator::checkClock(*system, clockWait, refused);
  });
  struct Uninstall {
    ~Uninstall() { http::setClockCheck({}); }
  } uninstall;
  auto repair = packageListRepair(u);
  system->repairPackageLists(&repair);
  auto seeding = consoleWait(u, sys::snapSeedBudget);
  system->waitForSnapSeeding(&seeding);
  // Refuses a base URL that would send the credential in clear, before anything runs.
  auto client = enroll::NewClient(cfg.BaseURL);
  if (!client) return client.error();
  agent::Downloader downloader = agent::NewDownloader(cfg.BaseURL);
  rustdesk::Fetcher fetcher = rustdesk::NewFetcher();

  const orchestrator::Installer installer{
      .Sys = *system,
      .UI = u,
      .EnrollClient = *client,
      .Downloader = &downloader,
      .RustdeskFetcher = &fetcher,
      .MachineID = machineID,
      .Hostname = hostname,
      .AdminURL = cfg.AdminURL,
      .BaseURL = cfg.BaseURL,
      .CredPath = credPath,
      .Arch = arch.M2,
      .PackagesDir = packagesDir,
      .RustdeskStageDir = rustdeskStageDir,
      .Version = std::string(config::Version),
  };
  return installer.Run(ctx);
}

}  // namespace kdr::cmd

/*
 * Puts the kdr-agent package on the machine in three steps: make the packages directory, download
 * into it, install from it. runAgentStage assembles the stage from the installer's settings and
 * the enrolment result, then calls Run, which returns the first error after marking the open
 * console step as failed.
 */
#include "internal/orchestrator/agent_installer.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/dpkg.h"
#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {

Error AgentInstaller::Run(Context& ctx) {
  if (Error err = Sys.Mkdir(PackagesDir, 0755, "korvane")) return err;

  auto download = UI.Step("Downloading kdr-agent (latest)");
  auto pkg = Downloader.Download(ctx, Credential, Arch, PackagesDir);
  if (!pkg) {
    download.Fail();
    return pkg.error();
  }
  download.Done();

  // The version comes from the server's file name: escaped, it cannot drive the terminal.
  const std::string version = escapeControls(pkg->Version);
  auto install = UI.Step(fmt::format("Installing kdr-agent {}", version));
  if (Error err = sys::InstallLocalPackage(Sys, pkg->Path, "kdr-agent")) {
    install.Fail();
    return err;
  }
  install.Done();
  UI.Info("kdr-agent {} installed and active.", version);
  return {};
}

Error runAgentStage(const Installer& inst, const Result& res, Context& ctx) {
  // Set before the stage is built, because AgentInstaller sees the downloader only through a const
  // reference.
  inst.Downloader->Interactive = inst.Interactive;
  // res.Credential must already hold a value; it is dereferenced here without a check.
  AgentInstaller stage{
      .Sys = inst.Sys,
      .UI = inst.UI,
      .Downloader = *inst.Downloader,
      .Credential = res.Credential->Bearer.Reveal(),
      .Arch = inst.Arch,
      .PackagesDir = inst.PackagesDir,
  };
  return stage.Run(ctx);
}

}  // namespace kdr::orchestrator

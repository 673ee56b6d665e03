/*
 * Downloads the RustDesk package, installs it, sets the machine's fixed password and then stores
 * the access ID in a file. Each part needs the one before it, and the first error ends the stage
 * and is returned as it came. The pipeline enters through runRustdeskStage, which fills the record
 * from the installer and the enrolment result.
 */
#include "internal/orchestrator/rustdesk_installer.h"

#include "common/http/http.h"
#include "common/system/dpkg.h"
#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"
#include "internal/machine/rustdesk.h"

namespace kdr::orchestrator {

Error RustdeskInstaller::Run(Context& ctx) {
  // Setting the password may drop a RustDesk session the operator is using right now.
  UI.Info("");
  UI.Info("Note: the next step changes this machine's RustDesk password.");
  UI.Info("If you're connected via RustDesk, this may reset your connection.");
  UI.Info("Installation continues regardless \u2014 if it drops, reconnect using");
  UI.Info("the machine's current password, shown in the cloud admin console");
  UI.Info("at {}.", http::redactUrl(AdminURL));
  UI.Info("");

  // The directory must exist before the download writes the package into it.
  if (Error err = Sys.Mkdir(StageDir, 0755, "korvane")) return err;

  auto download = UI.Step("Downloading RustDesk (backup remote access)");
  auto deb = Fetcher.Download(ctx, Arch, StageDir, progressOn(UI));
  if (!deb) {
    download.Fail();
    return deb.error();
  }
  download.Done();

  auto install = UI.Step("Installing RustDesk");
  // The list refresh and the installation share one progress line, so a failure of either closes
  // it as failed, and a failed refresh skips the installation.
  Error err = Sys.AptUpdate();
  if (!err) err = sys::InstallLocalPackage(Sys, *deb, "rustdesk");
  if (err) {
    install.Fail();
    return err;
  }
  install.Done();

  auto configure = UI.Step("Configuring RustDesk fixed password");
  if (Error err = machine::EnsureRustdeskConfigured(Sys, Password)) {
    configure.Fail();
    return err;
  }
  configure.Done();

  // The service registers in the background; a terminal shows how long that has taken so far.
  auto since = std::chrono::steady_clock::now();
  // The callback does the waiting between attempts. All waits share one start time, so the time
  // shown keeps growing instead of restarting with each attempt.
  auto id = machine::CaptureRustdeskID(Sys, [&](std::chrono::nanoseconds d) {
    UI.Sleep(ctx, std::chrono::duration_cast<std::chrono::steady_clock::duration>(d),
             "Waiting for RustDesk to report its access ID", since);
  });
  if (!id) return id.error();
  if (Error err = Sys.WriteFile(kRustdeskIDFile, *id + "\n", 0644, "korvane")) return err;
  UI.Info("RustDesk installed; access ID {}.", *id);
  return {};
}

// Dereferences both the fetcher and the credential, so enrolment must have supplied a credential
// and the installer a fetcher before this is called.
Error runRustdeskStage(const Installer& inst, const Result& res, Context& ctx) {
  RustdeskInstaller stage{
      .Sys = inst.Sys,
      .UI = inst.UI,
      .Fetcher = *inst.RustdeskFetcher,
      .Arch = inst.Arch,
      .StageDir = inst.RustdeskStageDir,
      .Password = res.Credential->LocalUserPassword.Reveal(),
      .AdminURL = inst.AdminURL,
  };
  return stage.Run(ctx);
}

}  // namespace kdr::orchestrator

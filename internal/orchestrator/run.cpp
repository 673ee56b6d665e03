/*
 * Runs the enroller, then hands its result to each later stage in turn until one returns an error.
 * Installer::Run supplies the list from laterStages, while runPipeline accepts another. The result
 * lives in runPipeline's frame, so a stage may point into it but must not keep that pointer after
 * the run.
 */
#include "internal/orchestrator/run.h"

#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {

std::vector<LaterStage> laterStages() {
  return {
      {"mesh", runMeshStage},         {"setup", runSetupStage},       {"rustdesk", runRustdeskStage},
      {"agent", runAgentStage},       {"converge", runConvergeStage},
  };
}

Error runPipeline(const Installer& inst, Context& ctx, const std::vector<LaterStage>& stages) {
  Enroller enroller{
      .Sys = inst.Sys,
      .UI = inst.UI,
      .Client = inst.EnrollClient,
      .MachineID = inst.MachineID,
      .Hostname = inst.Hostname,
      .AdminURL = inst.AdminURL,
      .CredPath = inst.CredPath,
      .Arch = inst.Arch,
  };
  auto res = enroller.Run(ctx);
  if (!res) return res.error();
  if (!res->Credential) return Error::New("no machine credentials available; cannot continue with system setup");
  for (const auto& stage : stages) {
    if (Error e = stage.run(inst, *res, ctx)) return e;
  }
  return {};
}

// The returned function holds a reference to the console, which must outlive it.
download::ProgressFn progressOn(ui::UI& u) {
  return [&u](const download::Progress& p) { u.Status(download::progressText(p)); };
}

Error Installer::Run(Context& ctx) const { return runPipeline(*this, ctx, laterStages()); }

}  // namespace kdr::orchestrator

// Stages this build does not contain yet. Each stops the run with an error naming it, so a
// partial build never reports a finished installation. A stage's owner deletes its entry
// here when the stage's own file defines it.
#include "common/base/error.h"
#include "internal/orchestrator/run.h"
#include "internal/orchestrator/stages.h"

namespace kdr::orchestrator {
namespace {

Error notInThisBuild(const char* stage) {
  return errorf("the {} stage is not part of this build; the installation is incomplete", stage);
}

}  // namespace

Error runMeshStage(const Installer&, const Result&, Context&) { return notInThisBuild("MeshCentral agent"); }

Error runRustdeskStage(const Installer&, const Result&, Context&) { return notInThisBuild("RustDesk"); }

Error runAgentStage(const Installer&, const Result&, Context&) { return notInThisBuild("agent package"); }

Error runConvergeStage(const Installer&, const Result&, Context&) { return notInThisBuild("convergence"); }

}  // namespace kdr::orchestrator

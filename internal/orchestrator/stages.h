// The five stages after enrolment, as the pipeline calls them. Each one builds its stage
// record from the installer and the enrolment result and runs it; the definitions live
// beside their stages (mesh_installer.cpp, ...).
#pragma once

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/download/progress.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

struct Installer;
struct Result;

Error runMeshStage(const Installer& inst, const Result& res, Context& ctx);
Error runSetupStage(const Installer& inst, const Result& res, Context& ctx);
Error runRustdeskStage(const Installer& inst, const Result& res, Context& ctx);
Error runAgentStage(const Installer& inst, const Result& res, Context& ctx);
Error runConvergeStage(const Installer& inst, const Result& res, Context& ctx);

// Shows a download's progress as the status of the console's open line (on a terminal).
download::ProgressFn progressOn(ui::UI& u);

}  // namespace kdr::orchestrator

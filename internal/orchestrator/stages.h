// The five stages after enrolment, as the pipeline calls them. Each one builds its stage
// record from the installer and the enrolment result and runs it; the definitions live
// beside their stages (mesh_installer.cpp, ...).
#pragma once

#include "common/base/context.h"
#include "common/base/error.h"

namespace kdr::orchestrator {

struct Installer;
struct Result;

Error runMeshStage(const Installer& inst, const Result& res, Context& ctx);
Error runSetupStage(const Installer& inst, const Result& res, Context& ctx);
Error runRustdeskStage(const Installer& inst, const Result& res, Context& ctx);
Error runAgentStage(const Installer& inst, const Result& res, Context& ctx);
Error runConvergeStage(const Installer& inst, const Result& res, Context& ctx);

}  // namespace kdr::orchestrator

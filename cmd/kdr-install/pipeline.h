// The hand-over from the run driver to the installer pipeline.
#pragma once

#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "internal/config/config.h"
#include "internal/config/detect.h"
#include "internal/ui/ui.h"

namespace kdr::cmd {

// Builds the installer's collaborators and record from the resolved run and runs the
// pipeline with `ctx`; returns the pipeline's error unchanged.
Error runInstaller(Context& ctx, ui::UI& u, const config::Config& cfg, const config::Arch& arch,
                   const std::string& machineID, const std::string& hostname);

}  // namespace kdr::cmd

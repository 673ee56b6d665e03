// The RustDesk stage: installs the pinned RustDesk package as backup remote access, gives it
// the machine's permanent password and records its access ID for the management account.
#pragma once

#include <string>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/system/system.h"
#include "internal/rustdesk/fetch.h"
#include "internal/ui/ui.h"

namespace kdr::orchestrator {

inline constexpr const char* kRustdeskIDFile = "/home/korvane/.kdr-rustdesk-id";

struct RustdeskInstaller {
  sys::System& Sys;
  ui::UI& UI;
  const rustdesk::Fetcher& Fetcher;
  std::string Arch;
  std::string StageDir;
  std::string Password;  // the management account's password; never printed
  std::string AdminURL;

  Error Run(Context& ctx);
};

}  // namespace kdr::orchestrator

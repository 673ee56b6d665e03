#include "cmd/kdr-install/pipeline.h"

namespace kdr::cmd {

// This build has no installer stages yet; it must not report a provisioning run as done.
Error runInstaller(Context&, ui::UI&, const config::Config&, const config::Arch&, const std::string&,
                   const std::string&, bool) {
  return Error::New("the installer pipeline is not available in this build");
}

}  // namespace kdr::cmd

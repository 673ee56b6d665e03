// This build carries no manual steps: the listing is empty and every step name is unknown.
#include "cmd/kdr-install/hooks.h"

#include "common/base/text.h"

namespace kdr::cmd {

bool isRunStepList(const std::vector<std::string>& args) {
  return args.size() == 2 && args[0] == "run-step" && args[1] == "--list";
}

void printManualSteps(std::ostream&) {}

Error runStep(ui::UI&, const std::vector<std::string>& rest, const Preflight&) {
  if (rest.empty()) return Error::New("run-step: missing step name (see run-step --list)");
  return errorf("unknown step {} (see run-step --list)", quote(rest[0]));
}

}  // namespace kdr::cmd

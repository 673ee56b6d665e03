#include "common/system/snap.h"

#include <string>

#include "common/base/text.h"
#include "common/system/exec.h"
#include "common/system/system.h"

namespace kdr::sys {
namespace {
const std::string seeding = "snapd to finish seeding the system";
}  // namespace

Result<bool> snapSeeded() {
  // Asked once a second while the wait lasts: not a command for the run log.
  ProcessOptions opts;
  opts.output = ProcessOptions::Output::StdoutOnly;
  ProcessResult r = spawnProcess("snap", {"get", "system", "seed.loaded"}, opts);
  if (!r.started) return fail(errorf("asking snapd whether it has seeded the system: {}", r.err));
  // Before the seeding has finished the setting does not exist and snap fails.
  return !r.err && trimSpace(r.output) == "true";
}

Error untilSnapSeeded(const std::function<Result<bool>()>& seeded, PolledWait& wait) {
  const auto start = wait.now();
  bool waited = false;
  for (;;) {
    auto done = seeded();
    if (!done) return done.error();
    auto elapsed = wait.now() - start;
    if (*done) {
      wait.spent += elapsed;
      if (waited) wait.tell(seeding, elapsed, true);
      return {};
    }
    if (wait.exhausted(elapsed)) {
      wait.spent += elapsed;
      return errorf("snapd has not finished seeding the system after kdr-install waited {} for it; "
                    "run kdr-install again when it has",
                    durationText(std::chrono::duration_cast<std::chrono::seconds>(elapsed)));
    }
    waited = true;
    wait.tell(seeding, elapsed, false);
    wait.pause(elapsed);
  }
}

Error ExecSystem::WaitSnapSeeded() {
  PolledWait quiet{.budget = snapSeedBudget};
  return untilSnapSeeded(snapSeeded, seedWait ? *seedWait : quiet);
}

}  // namespace kdr::sys

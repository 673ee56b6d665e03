#include "common/system/snap.h"

#include <algorithm>
#include <thread>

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

Error SnapSeedWait::untilSeeded(const std::function<Result<bool>()>& seeded) {
  const auto start = now();
  bool waited = false;
  for (;;) {
    auto done = seeded();
    if (!done) return done.error();
    auto elapsed = now() - start;
    if (*done) {
      if (waited && report) report(seeding, elapsed, true);
      return {};
    }
    if (elapsed >= budget) {
      return errorf("snapd has not finished seeding the system after kdr-install waited {} for it; "
                    "run kdr-install again when it has",
                    durationText(std::chrono::duration_cast<std::chrono::seconds>(elapsed)));
    }
    waited = true;
    if (report) report(seeding, elapsed, false);
    auto pause = std::min<Duration>(interval, budget - elapsed);
    if (sleep) {
      sleep(pause);
    } else {
      std::this_thread::sleep_for(pause);
    }
  }
}

Error ExecSystem::WaitSnapSeeded() {
  SnapSeedWait quiet;
  return (seedWait ? *seedWait : quiet).untilSeeded(snapSeeded);
}

}  // namespace kdr::sys

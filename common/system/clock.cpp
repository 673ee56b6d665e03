/*
 * Reads three yes/no flags from `timedatectl show` and polls them through `System` while waiting
 * can still help; a failed query ends the wait at once and is returned as the error.
 */
#include "common/system/clock.h"

#include <map>

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/system/exec.h"

namespace kdr::sys {
namespace {

constexpr const char* waitingFor = "the clock to be synchronised with a time server";

}  // namespace

Result<ClockState> parseTimedatectlShow(std::string_view out) {
  std::map<std::string, std::string, std::less<>> values;
  while (!out.empty()) {
    auto end = out.find('\n');
    std::string_view line = out.substr(0, end);
    // A last line without a newline empties `out`, which ends the loop.
    out.remove_prefix(end == std::string_view::npos ? out.size() : end + 1);
    auto eq = line.find('=');
    // Split at the first '=': "A=b=c" gives A the value "b=c"; a repeated key keeps its last
    // value.
    if (eq != std::string_view::npos) values[std::string(line.substr(0, eq))] = std::string(trimSpace(line.substr(eq + 1)));
  }
  ClockState state;
  for (auto [key, field] : {std::pair{"CanNTP", &state.canNTP}, std::pair{"NTP", &state.ntp},
                            std::pair{"NTPSynchronized", &state.synchronized}}) {
    // A missing NTP must not read as "no", which would end the wait as if no time service were on.
    auto it = values.find(key);
    if (it == values.end() || (it->second != "yes" && it->second != "no")) {
      return fail(Error::New(fmt::format("timedatectl show: no yes or no for {}", key)));
    }
    *field = it->second == "yes";
  }
  return state;
}

Result<ClockState> ExecSystem::TimeSync() {
  ProcessResult r = runProcess("timedatectl", {"show"});
  if (r.err) return fail(errorf("timedatectl show: {}: {}", r.err, truncateOutput(r.output)));
  return parseTimedatectlShow(r.output);
}

Result<ClockState> untilClockSynchronised(System& s, PolledWait& wait, bool& waited) {
  const auto start = wait.now();
  waited = false;
  for (;;) {
    auto state = s.TimeSync();
    auto lasted = wait.now() - start;
    bool worthWaiting = state && state->ntp && !state->synchronized && !wait.exhausted(lasted);
    if (!worthWaiting) {
      // Added once, on the way out: `lasted` counts from `start`, so adding it every round would
      // count the same time repeatedly.
      wait.spent += lasted;
      if (waited) wait.tell(waitingFor, lasted, true);
      return state;
    }
    wait.tell(waitingFor, lasted, false);
    waited = true;
    wait.pause(lasted);
  }
}

}  // namespace kdr::sys

/*
 * Sleeps between a polled wait's questions, through the replaceable `sleep` where one is set.
 */
#include "common/system/polled_wait.h"

#include <algorithm>
#include <thread>

namespace kdr::sys {

void PolledWait::pause(Duration waited) const {
  // With 300 ms left it sleeps 300 ms, not the whole interval; an overdrawn budget gives zero.
  Duration d = std::max(Duration::zero(), std::min(interval, left(waited)));
  if (sleep) {
    sleep(d);
  } else {
    std::this_thread::sleep_for(d);
  }
}

}  // namespace kdr::sys

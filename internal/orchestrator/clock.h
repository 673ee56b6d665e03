// This machine's clock, when a server's certificate was refused for its dates: a clock that a
// flat battery left years behind looks like a broken server unless the run says otherwise.
#pragma once

#include "common/http/http.h"
#include "common/system/clock.h"
#include "common/system/system.h"

namespace kdr::orchestrator {

// Asks `s` how the clock stands with a time server. A time service that is on but has not yet
// synchronised the clock is waited for as `wait` says (two minutes in all over a run); once it
// has, the request is worth another try. Otherwise the verdict says how the clock stands and
// what the technician can do.
http::ClockVerdict checkClock(sys::System& s, sys::PolledWait& wait, const http::CertificateTimeError& refused);

}  // namespace kdr::orchestrator

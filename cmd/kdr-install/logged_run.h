// The run log attached to a root run: the console and the command runner copy what they do
// into it for as long as the run lasts.
#pragma once

#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "common/base/error.h"

namespace kdr::cmd {

// Runs `body` while the run log at `path` records it, then records its outcome. A log that
// cannot be opened costs one warning line on `warn`, never the run.
Error runLogged(const std::vector<std::string>& args, const std::function<Error()>& body,
                const std::string& path, std::ostream& warn = std::cerr);

}  // namespace kdr::cmd

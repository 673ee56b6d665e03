/*
 * Recognises the check command and carries it out. Both functions drop the pause flag first, so
 * the command word is looked for at the front of what remains. The exit status comes from the
 * report unless an argument is refused.
 */
#include "cmd/kdr-install/check_command.h"

#include "cmd/kdr-install/driver.h"
#include "common/base/text.h"
#include "common/system/system.h"
#include "internal/check/check.h"
#include "internal/check/report.h"
#include "internal/config/config.h"

namespace kdr::cmd {

bool isCheckCommand(const std::vector<std::string>& args) {
  auto rest = stripPauseFlag(args);
  return !rest.empty() && rest[0] == "check";
}

int runCheckCommand(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto rest = stripPauseFlag(args);
  bool json = false;
  for (std::size_t i = 1; i < rest.size(); ++i) {
    if (rest[i] != "--json") {
      err << "kdr-install: check: unknown argument " << quote(rest[i]) << " (usage: kdr-install check [--json])\n";
      return 1;
    }
    json = true;
  }

  auto system = sys::New();
  check::MachineFacts facts;
  check::Report report = check::Check(*system, facts, check::readStoredCredential(*system), std::string(config::Version));
  auto host = readHostname();
  // An unreadable host name leaves the field empty and does not stop the check.
  report.host = host ? *host : "";
  if (json) {
    out << check::toJson(report);
  } else {
    check::printText(report, out);
  }
  out.flush();
  return report.exitStatus();
}

}  // namespace kdr::cmd

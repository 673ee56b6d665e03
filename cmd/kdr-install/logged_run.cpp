/*
 * Wraps a run in its log: the header goes in first, console text and command records are copied in
 * while the body runs, and the body's error closes the log and is returned unchanged.
 */
#include "cmd/kdr-install/logged_run.h"

#include "cmd/kdr-install/driver.h"
#include "cmd/kdr-install/runlog.h"
#include "common/system/exec.h"
#include "internal/config/config.h"
#include "internal/config/detect.h"
#include "internal/ui/ui.h"

namespace kdr::cmd {

Error runLogged(const std::vector<std::string>& args, const std::function<Error()>& body,
                const std::string& path, std::ostream& warn) {
  auto log = RunLog::Open(path, runLogLimit);
  if (!log) {
    warn << "kdr-install: warning: " << log.error().message() << "; this run is not logged\n";
    warn.flush();
    return body();
  }
  RunLog& l = **log;
  if (!l.replaced().empty()) {
    warn << "kdr-install: warning: " << l.replaced() << " stood at the run log's path " << path
         << "; it was replaced by a new log, unread\n";
    warn.flush();
  }
  // The header takes the first element as the program, so `--bogus` is logged as `kdr-install
  // --bogus`.
  std::vector<std::string> commandLine{"kdr-install"};
  commandLine.insert(commandLine.end(), args.begin(), args.end());
  auto host = readHostname();
  l.header({.version = std::string(config::Version),
            .arch = config::DetectArch(),
            .commandLine = commandLine,
            .host = host ? *host : "(unknown: " + host.error().message() + ")"});

  ui::setTee([&l](const std::string& text) { l.console(text); });
  sys::setCommandObserver([&l](const sys::CommandRecord& rec) { l.command(rec); });
  Error err = body();
  // Both callbacks hold a reference to the log, which is destroyed on return, so they are detached
  // first; finish then writes the last lines.
  sys::setCommandObserver({});
  ui::setTee({});
  l.finish(err);
  return err;
}

}  // namespace kdr::cmd

// The command runner's observer: the one place that sees every command the installer starts.

#include "common/system/exec.h"

namespace kdr::sys {
namespace {

CommandObserver& observer() {
  static CommandObserver o;
  return o;
}

// `arg` with every secret in it replaced, so a secret inside "--opt=secret" is caught too.
std::string redact(std::string arg, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (auto at = arg.find(secret); at != std::string::npos; at = arg.find(secret, at)) {
      arg.replace(at, secret.size(), "[REDACTED]");
      at += 10;
    }
  }
  return arg;
}

}  // namespace

void setCommandObserver(CommandObserver o) { observer() = std::move(o); }

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  ProcessResult r = spawnProcess(program, args, opts);
  if (!observer()) return r;

  CommandRecord rec;
  rec.program = program;
  for (const auto& a : args) rec.args.push_back(redact(a, opts.secretArgs));
  rec.hadInput = opts.input.has_value();
  rec.outcome = r.err ? r.err.message() : "exit status 0";
  rec.elapsed = std::chrono::steady_clock::now() - start;
  rec.output = redact(truncateOutput(r.output), opts.secretArgs);
  observer()(rec);
  return r;
}

}  // namespace kdr::sys

#include "common/system/dpkg.h"

#include <fmt/format.h>

#include "common/system/exec.h"

namespace kdr::sys {

std::vector<std::string> aptArgs() {
  return {"-o", fmt::format("DPkg::Lock::Timeout={}", aptLockTimeoutSeconds)};
}

Error ExecSystem::AptUpdate() {
  auto args = aptArgs();
  args.push_back("update");
  return run("apt-get", args);
}

Error ExecSystem::AptInstall(const std::vector<std::string>& pkgs) {
  auto args = aptArgs();
  args.insert(args.end(), {"install", "-y"});
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return run("apt-get", args);
}

Error ExecSystem::AptRemove(const std::vector<std::string>& pkgs) {
  auto args = aptArgs();
  args.insert(args.end(), {"remove", "--autoremove", "-y"});
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return run("apt-get", args);
}

Error ExecSystem::InstallDeb(const std::string& path) {
  auto args = aptArgs();
  args.insert(args.end(), {"install", "-y", path});
  return run("apt-get", args);
}

Result<bool> ExecSystem::PackageInstalled(const std::string& name) {
  // Every problem reads as "not installed": the caller then installs the package.
  ProcessResult r = runProcess("dpkg-query", {"-W", "-f=${Status}", name});
  if (r.err) return false;
  return r.output.find("install ok installed") != std::string::npos;
}

Error InstallLocalPackage(System& s, const std::string& debPath, const std::string& service) {
  if (Error e = s.InstallDeb(debPath)) return e;
  if (Error e = s.EnableService(service)) return e;
  if (Error e = s.StartService(service)) return e;
  auto active = s.ServiceActive(service);
  if (!active) return active.error();
  if (!*active) {
    return Error::New(
        fmt::format("service {} did not become active after installing {}", service, debPath));
  }
  return {};
}

}  // namespace kdr::sys

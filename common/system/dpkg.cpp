#include "common/system/dpkg.h"

#include <dirent.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/system/aptlists.h"
#include "common/system/exec.h"
#include "common/system/files.h"
#include "common/system/package_lock.h"

namespace kdr::sys {

std::vector<std::string> aptArgs() {
  return {"-o", fmt::format("DPkg::Lock::Timeout={}", aptLockTimeoutSeconds)};
}

Error ExecSystem::AptUpdate() {
  if (Error e = beforeApt(true)) return e;
  auto args = aptArgs();
  args.push_back("update");
  return run("apt-get", args);
}

Error ExecSystem::AptInstall(const std::vector<std::string>& pkgs) {
  if (Error e = beforeApt(false)) return e;
  auto args = aptArgs();
  args.insert(args.end(), {"install", "-y"});
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return aptInstalling(args);
}

Error ExecSystem::AptRemove(const std::vector<std::string>& pkgs) {
  if (Error e = beforeApt(false)) return e;
  auto args = aptArgs();
  args.insert(args.end(), {"remove", "--autoremove", "-y"});
  args.insert(args.end(), pkgs.begin(), pkgs.end());
  return run("apt-get", args);
}

Error ExecSystem::InstallDeb(const std::string& path) {
  if (Error e = beforeApt(false)) return e;
  auto args = aptArgs();
  args.insert(args.end(), {"install", "-y", path});
  return aptInstalling(args);
}

Error ExecSystem::beforeApt(bool refreshing) {
  if (Error e = awaitPackageLocks()) return e;
  if (!listRepair || listRepair->checked) return {};
  listRepair->checked = true;
  auto removed = removeBrokenLists(false);
  if (!removed) return removed.error();
  if (!*removed || refreshing) return {};
  auto args = aptArgs();
  args.push_back("update");
  return run("apt-get", args);
}

Result<bool> ExecSystem::removeBrokenLists(bool suspects) {
  auto broken = brokenLists(listRepair->dir);
  if (!broken) return fail(broken.error());
  bool removed = false;
  for (const BrokenList& b : *broken) {
    if (!b.proven && !suspects) continue;
    const std::string path = listRepair->dir + "/" + b.name;
    if (Error e = RemoveFile(path)) return fail(e);
    removed = true;
    if (listRepair->report) {
      listRepair->report(fmt::format("Package list {} {} ({}); removed it, so that apt fetches it again.", path,
                                     b.proven ? "was broken" : "could not be checked", b.reason));
    }
  }
  return removed;
}

Error ExecSystem::aptInstalling(const std::vector<std::string>& args) {
  Error failed = run("apt-get", args);
  if (!failed || !listRepair) return failed;
  // apt finds no candidate for a package it should know when a list it holds is broken; only
  // lists that check out leave the failure its own.
  auto removed = removeBrokenLists(true);
  if (!removed || !*removed) return failed;
  if (Error e = AptUpdate()) return e;
  if (Error e = awaitPackageLocks()) return e;
  return run("apt-get", args);
}

Error ExecSystem::DpkgConfigurePending() {
  if (Error e = awaitPackageLocks()) return e;
  // Existing configuration files are kept; a new default is taken where there was none.
  return run("dpkg", {"--force-confdef", "--force-confold", "--configure", "-a"});
}

Result<bool> ExecSystem::DpkgInterrupted() {
  // Right after a power cut the system's own updates usually hold the locks, and complete
  // dpkg's work themselves: the journal is looked at once they have finished.
  if (Error e = awaitPackageLocks()) return fail(e);
  auto entries = journalHasEntries(dpkgJournal);
  if (!entries || !*entries) return entries;
  // A running dpkg writes its journal as it goes: only a journal nobody holds the lock for was
  // left by an interrupted one.
  auto holder = lockHolder(dpkgLocks);
  if (!holder) return fail(holder.error());
  return !holder->has_value();
}

Result<std::optional<LockHolder>> ExecSystem::PackageLockHolder() { return lockHolder(packageLocks); }

Error ExecSystem::awaitPackageLocks() { return lockWait ? untilPackageLocksFree(*this, *lockWait) : Error(); }

Result<bool> journalHasEntries(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) {
    if (errno == ENOENT) return false;
    return fail(errorf("reading dpkg's journal: {}", pathError("open", dir, errno)));
  }
  bool found = false;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Entries are named by sequence numbers; "tmp.i" is one being written.
    found = !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
    if (found) break;
  }
  ::closedir(d);
  return found;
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

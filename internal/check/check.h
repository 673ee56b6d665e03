// `kdr-install check`: runs the routines that configure the machine against a PlanningSystem
// and reports, step by step, what a run would change. Nothing on the machine changes.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/credential/credential_file.h"
#include "common/system/system.h"
#include "internal/check/facts.h"
#include "internal/check/planning_system.h"

namespace kdr::check {

inline constexpr const char* credentialPath = "/home/korvane/.kdr-machine-credentials";

enum class Status { Ok, WouldChange, NotChecked, Failed };

struct StepReport {
  std::string label;
  Status status = Status::Ok;
  std::vector<Change> changes;
  std::string note;  // why the step was not checked, or its error
};

struct Report {
  std::string version;
  std::string host;
  std::vector<StepReport> steps;

  // 0 when nothing would change, 2 when something would, 1 when a step failed.
  int exitStatus() const;
};

// The stored credential as the check reads it: none when the machine is not enrolled.
struct StoredCredential {
  std::optional<credential::credentialFile> file;
  Error err;  // the file exists but cannot be read or decoded
};

StoredCredential readStoredCredential(sys::System& s, const std::string& path = credentialPath);

// Checks every step against the machine that `real` and `facts` read; `version` is the one a
// run would write into the files that carry it.
Report Check(sys::System& real, Facts& facts, const StoredCredential& stored, const std::string& version);

}  // namespace kdr::check

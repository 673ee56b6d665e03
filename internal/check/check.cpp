#include "internal/check/check.h"

#include <functional>
#include <sstream>

#include "common/system/files.h"
#include "common/system/readfile.h"
#include "common/system/users.h"
#include "internal/orchestrator/system_setup.h"
#include "internal/machine/mesh.h"
#include "internal/ui/ui.h"

namespace kdr::check {
namespace {

const std::string managementUser = "korvane";
const std::string meshAgentPath = "/home/korvane/meshagent/meshagent";

// One line of the report: a label and the routine run against the plan.
struct Row {
  std::string label;
  std::function<Error()> run;
  bool usesCredential = false;
};

// RustDesk and kdr-agent as their stages leave them: the package installed, its service enabled
// and running. The stages install from a fresh download every time, which a check cannot do,
// so the package is asked for by name.
Error packageServiceRunning(sys::System& s, const std::string& package, const std::string& service) {
  if (Error e = s.AptInstall({package})) return e;
  if (Error e = s.EnableService(service)) return e;
  return s.StartService(service);
}

std::vector<std::string> secretsOf(const StoredCredential& stored) {
  std::vector<std::string> out{std::string(orchestrator::defaultKioskPassword)};
  if (auto k = orchestrator::kioskPasswordSetting(); !k.empty()) out.push_back(k);
  if (!stored.file) return out;
  const auto& f = *stored.file;
  out.insert(out.end(), {f.Bearer.Reveal(), f.LocalUserPassword.Reveal(), f.InfluxDB.WriteToken.Reveal()});
  if (f.Meshcentral) out.push_back(f.Meshcentral->MeshID.Reveal());
  return out;
}

StepReport runRow(PlanningSystem& plan, const Row& row, bool haveCredential) {
  StepReport r{.label = row.label, .status = Status::Ok, .changes = {}, .note = {}};
  if (row.usesCredential && !haveCredential) {
    r.status = Status::NotChecked;
    r.note = "needs the machine credentials";
    return r;
  }
  Error err = row.run();
  r.changes = plan.takeChanges();
  if (err && !plan.planned()) {
    r.status = Status::Failed;
    r.note = plan.masked(err.message());
    return r;
  }
  // An error once changes are planned comes from a state the plan only pretends: the rest of
  // this step can be told only after those changes are made.
  if (err) {
    r.changes.push_back(
        {plan.masked("the rest cannot be checked before the changes above are made: " + err.message()), {}});
  }
  if (!r.changes.empty()) r.status = Status::WouldChange;
  return r;
}

}  // namespace

int Report::exitStatus() const {
  int status = 0;
  for (const auto& s : steps) {
    if (s.status == Status::Failed) return 1;
    if (s.status == Status::WouldChange) status = 2;
  }
  return status;
}

StoredCredential readStoredCredential(sys::System& s, const std::string& path) {
  auto exists = s.FileExists(path);
  if (!exists) return {.file = {}, .err = exists.error()};
  if (!*exists) return {};
  auto text = s.ReadFile(path);
  if (!text) return {.file = {}, .err = errorf("reading existing credentials: {}", text.error())};
  auto file = credential::decodeCredentialFile(*text);
  if (!file) return {.file = {}, .err = errorf("parsing existing credentials: {}", file.error())};
  return {.file = std::move(*file), .err = {}};
}

Report Check(sys::System& real, Facts& facts, const StoredCredential& stored, const std::string& version) {
  PlanningSystem plan(real, facts, secretsOf(stored));
  std::ostringstream discarded;
  std::istringstream noInput;
  ui::UI quiet(discarded, noInput);
  orchestrator::SystemSetup setup{
      .Sys = plan,
      .UI = quiet,
      .Version = version,
      .Credential = stored.file ? credential::Credential(*stored.file) : credential::Credential{},
      .MachineName = {},
      .KioskPassword = orchestrator::kioskPasswordSetting(),
  };

  // The credential file first: without it the machine is not enrolled, and the steps that
  // need it are reported as not checked.
  std::vector<Row> rows;
  rows.push_back({"Machine credentials stored", [&] {
                    auto bytes = credential::encodeCredentialFile(*stored.file);
                    if (!bytes) return errorf("encoding credentials: {}", bytes.error());
                    return sys::WriteSecretFile(plan, credentialPath, *bytes, managementUser);
                  },
                  true});
  rows.push_back({"No interrupted package installation", [&] { return setup.completeInterruptedInstall(); }});
  for (auto& s : setup.configurationSteps()) rows.push_back({s.label, s.run, s.usesCredential});
  rows.push_back({"MeshCentral agent installed and configured", [&]() -> Error {
                    if (!stored.file->Meshcentral) return {};  // not provisioned: nothing to have
                    auto account = sys::lookupUser(managementUser);
                    std::string home = account ? account->home : "/home/" + managementUser;
                    long uid = account ? static_cast<long>(account->uid) : 0;
                    auto runner = [&](const std::string& path) { return plan.RunMeshAgentInstall(path, uid); };
                    return machine::EnsureMeshAgent(plan, runner, meshAgentPath, false, home, managementUser);
                  },
                  true});
  rows.push_back({"RustDesk installed and running", [&] { return packageServiceRunning(plan, "rustdesk", "rustdesk"); }});
  rows.push_back(
      {"kdr-agent installed and running", [&] { return packageServiceRunning(plan, "kdr-agent", "kdr-agent"); }});

  Report report{.version = version, .host = {}, .steps = {}};
  for (const Row& row : rows) report.steps.push_back(runRow(plan, row, stored.file.has_value()));
  StepReport& credentialStep = report.steps.front();
  if (const auto* refused = as<sys::Refusal>(stored.err)) {
    // A link or a fifo where the file belongs: drift like any other refused entry.
    credentialStep.status = Status::WouldChange;
    credentialStep.changes = {{std::string(credentialPath) + ": " + refused->reason + "; not read", {}}};
    credentialStep.note = {};
  } else if (stored.err) {
    credentialStep.status = Status::Failed;
    credentialStep.note = plan.masked(stored.err.message());
  } else if (!stored.file) {
    credentialStep.status = Status::WouldChange;
    credentialStep.changes = {{"enrol this machine: no machine credentials in " + std::string(credentialPath), {}}};
    credentialStep.note = {};
  }
  return report;
}

}  // namespace kdr::check

/*
 * Runs Check against an in-memory machine and compares the report's labels, status and printed
 * text with what should be found. The fixture starts as a fresh desktop, and provision() turns it
 * into a fully configured one by running the installer's own routines on the fake. A drift test
 * then changes something in the fake, calls check() and expects only the steps concerned to report
 * it. The order provision, change, check matters, because provision() also empties the call log
 * that some tests read afterwards.
 */
#include "internal/check/check.h"

#include <set>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/system/dpkg.h"
#include "tests/support/fake_system.h"
#include "common/system/files.h"
#include "tests/support/fake_facts.h"
#include "internal/check/report.h"
#include "internal/orchestrator/system_setup.h"
#include "internal/machine/mesh.h"

namespace kdr::check {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// These values repeat the four secrets in enrolledCredential(). Keep the two in step: if they
// part, the assertions that no secret is printed would search for strings that cannot occur.
const std::vector<std::string> secrets = {"bearer-Zq81", "local-pw-77", "influx-tok-5", "mesh-id-3"};

credential::credentialFile enrolledCredential(std::string token = "influx-tok-5") {
  credential::credentialFile f;
  f.Bearer = credential::Secret("bearer-Zq81");
  f.MachineRecordID = "rec-1";
  f.LocalUserPassword = credential::Secret("local-pw-77");
  f.InfluxDB = {.WriteToken = credential::Secret(std::move(token)), .URL = "https://influx.test",
                .Org = "kdr", .Bucket = "m"};
  f.Meshcentral = credential::Meshcentral{.ServerURL = "wss://mesh.test", .MeshID = credential::Secret("mesh-id-3")};
  return f;
}

// A fresh desktop: the management account, the packages a desktop ships, and what the fake's
// package manager does not bring by itself (the Telegraf account, the SMART tool).
struct CheckTest : ::testing::Test {
  // Declared before `facts`, because members are initialised in order of declaration and `facts`
  // is built from this object.
  sys::FakeSystem fs;
  FakeFacts facts{fs};

  void SetUp() override {
    fs.addUser("korvane", 1000, "/home/korvane");
    fs.addUser("telegraf", 998, "/etc/telegraf", "/bin/false");
    fs.groups.insert("telegraf");
    fs.packages = {"firefox", "gnome-initial-setup", "libcap2-bin"};
    fs.addFile("/usr/sbin/smartctl", "", 0755);
  }

  // What a complete run leaves, made by the same routines.
  void provision() {
    auto cred = enrolledCredential();
    // ASSERT_FALSE passes when the Error is empty. On failure it returns from provision() only, so
    // the calling test goes on with a machine that is partly set up.
    ASSERT_FALSE(sys::WriteSecretFile(fs, credentialPath, *credential::encodeCredentialFile(cred), "korvane"));
    std::ostringstream out;
    std::istringstream in;
    ui::UI u(out, in);
    // The version has to be the one check() passes to Check. Files that carry the version would
    // otherwise count as drift right after a complete run.
    orchestrator::SystemSetup setup{.Sys = fs, .UI = u, .Version = "0.12.0", .Credential = cred};
    ASSERT_FALSE(setup.Run()) << out.str();
    // Stands in for the agent's own installer: it leaves just the root-owned install directory and
    // reports success.
    auto agentInstalls = [&](const std::string&) {
      fs.files[machine::kMeshInstallDir] = {.content = "", .mode = 0755, .owner = "root", .group = "root", .dir = true};
      return Error();
    };
    ASSERT_FALSE(machine::EnsureMeshAgent(fs, agentInstalls, "/home/korvane/meshagent/meshagent", true,
                                          "/home/korvane", "korvane"));
    for (std::string p : {"rustdesk", "kdr-agent"}) {
      ASSERT_FALSE(sys::InstallLocalPackage(fs, "/home/korvane/packages/" + p + ".deb", p));
      // Check asks for these two by package name, so the name has to be in the fake's package set
      // as well.
      fs.packages.insert(p);
    }
    // Drops the calls made while provisioning, so that whatever a test finds in the log comes from
    // the check.
    fs.calls.clear();
  }

  // Reads the credential from the same fake first, so a change a test made to that file reaches
  // Check as a missing file, an error or different content.
  Report check() { return Check(fs, facts, readStoredCredential(fs), "0.12.0"); }
};

// Keeps the order of the report, so ElementsAre on the result also checks the order of the steps.
std::vector<std::string> labelsWith(const Report& r, Status s) {
  std::vector<std::string> out;
  for (const auto& step : r.steps) {
    if (step.status == s) out.push_back(step.label);
  }
  return out;
}

// Joins the text and the JSON output. An assertion that something is absent therefore covers both,
// while one that something is present is met by either.
std::string printed(const Report& r) {
  std::ostringstream out;
  printText(r, out);
  return out.str() + toJson(r);
}

TEST_F(CheckTest, FreshMachineDriftsInEveryStepThatDoesNotNeedTheCredential) {
  Report r = check();
  // Drift without any failed step gives 2; a single failed step would turn it into 1.
  EXPECT_EQ(r.exitStatus(), 2);
  // Five of the 23 are added by Check itself: credentials, interrupted installation, MeshCentral,
  // RustDesk and kdr-agent. The other 18 come from configurationSteps(), so a new configuration
  // step changes this number.
  ASSERT_EQ(r.steps.size(), 23u);
  EXPECT_EQ(r.steps[0].label, "Machine credentials stored");
  EXPECT_EQ(r.steps[0].changes.at(0).what, "enrol this machine: no machine credentials in " + std::string(credentialPath));
  // The credential step needs the credential too, but Check replaces its NotChecked with
  // WouldChange when no file is stored, which leaves two labels here.
  EXPECT_THAT(labelsWith(r, Status::NotChecked),
              ElementsAre("Writing Telegraf credentials", "MeshCentral agent installed and configured"));
  // Firefox comes with the desktop, and dpkg was not interrupted; everything else is the
  // installer's to do.
  EXPECT_THAT(labelsWith(r, Status::Ok), ElementsAre("No interrupted package installation", "Ensuring Firefox is installed"));
  // With 2 steps not checked, 2 ok and none failed, the remaining 19 of the 23 are reported as
  // drift.
  EXPECT_THAT(labelsWith(r, Status::Failed), ElementsAre());
}

TEST_F(CheckTest, AfterAFullRunNothingWouldChangeAndOnlyQuestionsReachTheMachine) {
  provision();
  auto before = fs.files;
  Report r = check();
  EXPECT_EQ(r.exitStatus(), 0) << printed(r);
  EXPECT_EQ(labelsWith(r, Status::Ok).size(), r.steps.size());
  // The System calls a check may make on the machine. A routine that starts asking a new question
  // needs it added here; a call that changes something does not belong in the set.
  const std::set<std::string> questions = {"FileExists",    "ReadFile",   "Owner",      "PackageInstalled",
                                           "ServiceActive", "UserExists", "GroupExists", "LoginShell",
                                           "UserInGroup",   "DpkgInterrupted", "HomeDir", "ListDirectory", "Processes",
                                           "SudoGrants"};
  // A log entry is the call's name, then a space and its arguments. For an entry without
  // arguments, find returns npos and substr keeps the whole string.
  for (const auto& call : fs.calls) EXPECT_TRUE(questions.contains(call.substr(0, call.find(' ')))) << call;
  EXPECT_EQ(fs.files.size(), before.size());
}

// The kiosk account in an administrators' group is drift, and the check leaves it there.
TEST_F(CheckTest, AKioskAccountThatAdministersTheMachineIsDrift) {
  provision();
  // `audio` is no administrators' group. It is there to show that ordinary membership is neither
  // reported nor planned for removal.
  fs.users["customer"].groups = {"adm", "audio", "sudo"};
  Report r = check();
  EXPECT_EQ(r.exitStatus(), 2);
  EXPECT_THAT(labelsWith(r, Status::WouldChange), ElementsAre("Ensuring kiosk user 'customer'"));
  EXPECT_THAT(printed(r), HasSubstr("remove customer from group sudo"));
  EXPECT_THAT(printed(r), HasSubstr("remove customer from group adm"));
  EXPECT_THAT(printed(r), Not(HasSubstr("group audio")));
  // The removals were only recorded: the fake's account still has all three groups.
  EXPECT_EQ(fs.users["customer"].groups, (std::set<std::string>{"adm", "audio", "sudo"}));
  EXPECT_FALSE(fs.called("RemoveUserFromGroup"));
}

// So is a process of the kiosk account that still holds such a group, and whatever sudo grants
// it; the check ends nothing and changes no sudo state.
TEST_F(CheckTest, ALiveAdministratorsSessionAndASudoGrantAreDrift) {
  provision();
  // Process 4000 is the installer itself and is not marked as the user's, so the plan filters it
  // out. Process 812 is the account's and holds `sudo`, so it is the one to be reported.
  fs.processTable = {.self = 4000, .startedByUser = false, .processes = {
      {.pid = 4000, .ppid = 1, .command = "kdr-install", .groups = {"root"}},
      {.pid = 812, .ppid = 1, .command = "bash", .ofUser = true, .groups = {"customer", "sudo"},
       .unit = "session-2.scope", .session = 812},
  }};
  fs.sudoGrants["customer"] = {"(ALL) NOPASSWD: ALL"};
  Report r = check();
  EXPECT_EQ(r.exitStatus(), 2);
  EXPECT_THAT(labelsWith(r, Status::WouldChange), ElementsAre("Ensuring kiosk user 'customer'"));
  EXPECT_THAT(printed(r), HasSubstr("end the sessions of customer"));
  EXPECT_THAT(printed(r), HasSubstr("end process 812 (bash) of customer, which holds the group sudo"));
  // The literal holds a backslash before each quotation mark, which is how a quoted string looks
  // inside JSON.
  EXPECT_THAT(printed(r), HasSubstr("sudo grants customer \\\"(ALL) NOPASSWD: ALL\\\""));
  EXPECT_EQ(fs.processTable.processes.size(), 2u);
  for (const char* change : {"TerminateUser", "TerminateSession", "SignalProcess", "DropSudoTimestamps", "SetPassword"}) {
    EXPECT_FALSE(fs.called(change)) << change;
  }
}

TEST_F(CheckTest, ReportsExactlyTheThreeTamperedThings) {
  provision();
  // Flips the lowest bit of the second byte. The length stays the same, so only a comparison of
  // the content can notice it.
  fs.files["/etc/gdm3/custom.conf"].content[1] ^= 1;
  fs.files["/etc/sudoers.d/korvane"].mode = 0644;
  fs.services["kdr-agent"].active = false;

  Report r = check();
  EXPECT_EQ(r.exitStatus(), 2);
  // The labels follow the order of the report, not the order in which the three things were
  // changed above.
  EXPECT_THAT(labelsWith(r, Status::WouldChange),
              ElementsAre("Configuring passwordless sudo for 'korvane'", "Configuring kiosk auto-login",
                          "kdr-agent installed and running"));
  std::string text = printed(r);
  EXPECT_THAT(text, HasSubstr("/etc/sudoers.d/korvane: mode 0644 \u2192 0440"));
  EXPECT_THAT(text, HasSubstr("/etc/gdm3/custom.conf: content differs"));
  EXPECT_THAT(text, HasSubstr("    @@ -1,"));
  EXPECT_THAT(text, HasSubstr("start service kdr-agent"));
}

// One tampered thing each: the step that notices and what it says.
struct Tamper {
  const char* name;
  std::function<void(sys::FakeSystem&)> tamper;
  // `label` must be the only step reported as drift, while `change` need only occur somewhere in
  // the output.
  const char* label;
  const char* change;
};

TEST_F(CheckTest, EachKindOfDriftIsReportedByItsStepWithoutSecrets) {
  // Each lambda's parameter `fs` hides the fixture's member of that name, and the test passes that
  // member in.
  const std::vector<Tamper> cases = {
      {"credential file readable by others", [](auto& fs) { fs.files[credentialPath].mode = 0644; },
       "Machine credentials stored", "mode 0644 \u2192 0600"},
      {"another write token in the Telegraf file",
       [](auto& fs) { fs.files["/etc/default/telegraf"].content = "INFLUX_TOKEN=\"old-token-9\"\n"; },
       "Writing Telegraf credentials", "content differs (not shown: the file is not world-readable)"},
      {"Telegraf file owned by root", [](auto& fs) { fs.files["/etc/default/telegraf"].owner = "root"; },
       "Writing Telegraf credentials", "owner root:telegraf \u2192 korvane:telegraf"},
      {"Telegraf out of the disk group", [](auto& fs) { fs.users["telegraf"].groups.erase("disk"); },
       "Granting Telegraf disk device access", "add telegraf to group disk"},
      {"SMART tool without its capability", [](auto& fs) { fs.capabilities.clear(); },
       "Installing SMART/NVMe diagnostics", "set capabilities cap_sys_rawio+ep on /usr/sbin/smartctl"},
      {"Telegraf disabled", [](auto& fs) { fs.services["telegraf"].enabled = false; }, "Installing Telegraf",
       "enable service telegraf"},
      {"waiting page removed", [](auto& fs) { fs.files.erase("/home/customer/kdr-app-waiting.html"); },
       "Writing kiosk waiting page", "create /home/customer/kdr-app-waiting.html (mode 0644, owner customer:customer)"},
      {"mesh agent drop-in removed", [](auto& fs) { fs.files.erase(machine::kMeshDropIn); },
       "MeshCentral agent installed and configured", "run the MeshCentral agent's installation"},
      {"RustDesk removed", [](auto& fs) { fs.packages.erase("rustdesk"); }, "RustDesk installed and running",
       "install package rustdesk"},
      {"kiosk account's home never made", [](auto& fs) { fs.files.erase("/home/customer"); },
       "Ensuring kiosk user 'customer'", "create the home directory /home/customer of customer"},
      {"the kiosk browser edited", [](auto& fs) { fs.files["/usr/local/lib/kdr-kiosk/kiosk-browser"].content += "#\n"; },
       "Configuring kiosk startup item for 'customer'", "/usr/local/lib/kdr-kiosk/kiosk-browser: content differs"},
      {"the lockdown settings writable by all",
       [](auto& fs) { fs.files["/usr/local/lib/kdr-kiosk/kiosk-lockdown"].mode = 0777; },
       "Disabling notification banners and desktop shortcuts for 'customer'", "mode 0777 \u2192 0755"},
      {"the login screen lists accounts again",
       [](auto& fs) { fs.files["/etc/gdm3/greeter.dconf-defaults"].content = "[org/gnome/login-screen]\n"; },
       "Hiding the account list on the login screen", "/etc/gdm3/greeter.dconf-defaults: content differs"},
      {"dpkg interrupted by a power cut", [](auto& fs) { fs.dpkgInterrupted = true; },
       "No interrupted package installation", "complete the interrupted package installation (dpkg --configure -a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts again from an empty fake. Without this the previous case's change would
    // still be there and add its own label to the report.
    TearDown();
    fs = {};
    SetUp();
    provision();
    c.tamper(fs);
    Report r = check();
    EXPECT_THAT(labelsWith(r, Status::WouldChange), ElementsAre(c.label));
    std::string text = printed(r);
    EXPECT_THAT(text, HasSubstr(c.change));
    for (const auto& s : secrets) EXPECT_THAT(text, Not(HasSubstr(s)));
    // The mask does not know this token, since it is not in the stored credential. It stays out of
    // the output because the file is not world-readable and its content is therefore not shown.
    EXPECT_THAT(text, Not(HasSubstr("old-token-9")));
  }
}

// What the kiosk account can put in its home, and a credential file that is no file: each is
// drift of the step that writes it, with the reader's reason; nothing of what stands there is
// shown, and nothing the kiosk account wrote reaches the terminal unescaped.
TEST_F(CheckTest, HostileEntriesAreDriftWithAPlainReasonAndNothingOfThemIsShown) {
  const std::string page = "/home/customer/kdr-app-waiting.html";
  const std::string entry = "/home/customer/.config/autostart/kdr-kiosk.desktop";
  // Clears the screen, moves the cursor home and prints a false summary; the bytes C2 9B are
  // U+009B, the one-character form of ESC [. The literal is split after \x9b because a hex escape
  // takes every hex digit that follows and would swallow the "31".
  const std::string forged = "\x1b[2J\x1b[HSummary: all 20 steps ok; nothing would change.\n\xc2\x9b" "31m\x7f\n";
  // Mode 0777 would allow the content to be shown, so the marker text stays out of the report only
  // if the refusal itself is respected.
  auto refused = [](const std::string& reason) {
    return sys::FakeSystem::File{.content = "SECRET-TARGET", .mode = 0777, .owner = "customer", .group = "customer",
                                 .dir = false, .refused = reason};
  };
  struct Case {
    const char* name;
    std::function<void(sys::FakeSystem&)> plant;
    // A list, since one planted entry can affect several steps: a link at ~/.config concerns four
    // of them.
    std::vector<std::string> labels;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"the waiting page links to a root-only file", [&](auto& fs) { fs.files[page] = refused("is a symbolic link"); },
       {"Writing kiosk waiting page"}, page + ": is a symbolic link; not read"},
      {"the startup entry is a fifo", [&](auto& fs) { fs.files[entry] = refused("is a fifo"); },
       {"Configuring kiosk startup item for 'customer'"}, entry + ": is a fifo; not read"},
      {"the startup entry is a huge sparse file", [&](auto& fs) { fs.files[entry] = refused("is larger than 1 MiB"); },
       {"Configuring kiosk startup item for 'customer'"}, entry + ": is larger than 1 MiB; not read"},
      {"~/.config links elsewhere", [&](auto& fs) { fs.files["/home/customer/.config"] = refused("is a symbolic link"); },
       {"Configuring kiosk startup item for 'customer'", "Disabling screen lock for 'customer'",
        "Disabling update-notifier popup for 'customer'",
        "Disabling notification banners and desktop shortcuts for 'customer'"},
       "/home/customer/.config: is a symbolic link, not a directory"},
      {"the credential file is a link", [&](auto& fs) { fs.files[credentialPath] = refused("is a symbolic link"); },
       {"Machine credentials stored"}, std::string(credentialPath) + ": is a symbolic link; not read"},
      {"escape sequences in the waiting page", [&](auto& fs) { fs.files[page].content = forged; },
       {"Writing kiosk waiting page"}, "\\x1b[2J\\x1b[HSummary: all 20 steps ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs = {};
    SetUp();
    provision();
    c.plant(fs);
    Report r = check();
    EXPECT_EQ(r.exitStatus(), 2);
    EXPECT_EQ(labelsWith(r, Status::WouldChange), c.labels);
    std::ostringstream text;
    printText(r, text);
    std::string json = toJson(r);
    // Looked for in the plain text only, because JSON writes each backslash twice and "\\x1b[2J"
    // would not match there.
    EXPECT_THAT(text.str(), HasSubstr(c.change));
    for (const std::string& shown : {text.str(), json}) {
      EXPECT_THAT(shown, Not(HasSubstr("SECRET-TARGET")));
      for (const auto& s : secrets) EXPECT_THAT(shown, Not(HasSubstr(s)));
      // Escape, delete, U+009B and carriage return must not appear raw. A newline cannot be
      // listed, as the report uses it itself, so the forged summary line is tested separately
      // below.
      for (const char* raw : {"\x1b", "\x7f", "\xc2\x9b", "\r"}) EXPECT_THAT(shown, Not(HasSubstr(raw)));
    }
    // Only the report's own summary starts a line.
    EXPECT_THAT(text.str(), Not(HasSubstr("\nSummary: all")));
    // accept parses without throwing and returns false for malformed JSON.
    EXPECT_TRUE(nlohmann::json::accept(json));
  }
}

TEST_F(CheckTest, UnreadableCredentialIsAnErrorAndTheRestIsStillChecked) {
  provision();
  fs.files[credentialPath].content = "{not json";
  Report r = check();
  // One failed step decides the status, even where other steps are ok or not checked.
  EXPECT_EQ(r.exitStatus(), 1);
  EXPECT_EQ(r.steps[0].status, Status::Failed);
  EXPECT_THAT(r.steps[0].note, HasSubstr("parsing existing credentials"));
  // This step does not use the credential, so it runs although the file could not be decoded.
  EXPECT_EQ(r.steps[1].status, Status::Ok);
}

}  // namespace
}  // namespace kdr::check

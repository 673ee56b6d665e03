// sudo for the installer's accounts: passwordless sudo for the management account, and for the
// kiosk account a rule of the installer's own, read after every other, that denies it
// everything. Both are checked by visudo before they are installed.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/system/sudoers_rules.h"
#include "common/system/system.h"

namespace kdr::sys {

// The sudoers line that lets `user` run anything without a password.
std::string passwordlessSudoLine(const std::string& user);

// Writes /etc/sudoers.d/<user> (mode 0440, root) with that line once visudo accepts it.
Error EnsurePasswordlessSudo(System& s, const std::string& user);

// The file of the rule that denies `user` everything. sudo reads /etc/sudoers.d in the order of
// the names and the last rule that matches decides, so the name sorts after the names others
// give their files ("90-cloud-init-users", "README", "korvane").
std::string sudoDenialPath(const std::string& user);
// Its content: a comment that says why, and "<user> ALL=(ALL:ALL) !ALL".
std::string sudoDenial(const std::string& user);

// What denying an account sudo found in the sudoers files.
struct SudoDenial {
  bool read = false;                     // sudo reads the denial (/etc/sudoers includes its directory)
  std::vector<SudoersGrant> overridden;  // rules read before it that grant the account something
  std::vector<SudoersGrant> after;       // rules read after it that do: they still count
};

// Writes the denial for `user` (mode 0440, root) once visudo accepts it, and reads the sudoers
// files for the rules it overrides. No other file is changed.
Result<SudoDenial> DenySudo(System& s, const std::string& user);

// "<file> grants '<user>' "<rule>"[ through <how>]".
std::string describeGrant(const SudoersGrant& grant, const std::string& user);

// Asks sudo itself whether it grants `user` anything now; fails naming the entries sudo lists
// and, as far as `denial` knows, the rules behind them.
Error ConfirmNoSudo(System& s, const std::string& user, const SudoDenial& denial);

// The entries of `sudo -l -U <user>` (run in the C locale) that grant something: every entry
// after the last one that denies everything, "(ALL : ALL) !ALL"; none when sudo says the user
// is not allowed to run sudo. Fails when the text is neither.
Result<std::vector<std::string>> sudoListGrants(std::string_view listing);

}  // namespace kdr::sys

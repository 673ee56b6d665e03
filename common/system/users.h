// Accounts: lookups in the system's user and group database (every configured name service
// counts), and the idempotent account helpers built on System.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::sys {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t gid = 0;  // primary group
  std::string home;
  std::string shell;
};

struct GroupEntry {
  std::string name;
  gid_t gid = 0;
  std::vector<std::string> members;  // listed members; an account's primary group lists none
};

// Cause of every lookup that found no such user or group ("user: unknown user bob");
// reachable with is(err, ErrUnknownAccount).
extern const Error ErrUnknownAccount;

Result<Account> lookupUser(const std::string& name);
Result<Account> lookupUserId(uid_t uid);
Result<GroupEntry> lookupGroup(const std::string& name);
Result<GroupEntry> lookupGroupId(gid_t gid);

// The directories every home of the installer's accounts gets, in this order.
inline constexpr std::array<std::string_view, 3> kdrSkeleton{"packages", "measurements",
                                                             "configuration"};

// Groups whose members administer the machine, can make themselves root, or read or publish
// what only administrators should. The kiosk account, whose password is no secret, is never
// in one. Only the machine's own sudoers and polkit rules would tell the whole truth; these
// are the groups that Debian's and Ubuntu's rules and installers give such rights.
inline constexpr std::array<std::string_view, 9> adminGroups{
    "sudo",        // sudo's rule for administrators, and polkit's administrators
    "admin",       // the same on older Ubuntu releases
    "wheel",       // the same on other distributions, and where added by hand
    "lxd",         // containers that can mount the host as root
    "docker",      // the same
    "disk",        // the raw disks, and so every file on them
    "adm",         // the system logs
    "lpadmin",     // printer administration (CUPS)
    "sambashare",  // folders published on the network
};

// Takes `user` out of every group of adminGroups it belongs to; returns those groups, in the
// order of the list. Groups the machine does not have count as not joined.
Result<std::vector<std::string>> LeaveAdminGroups(System& s, const std::string& user);

// Adds `user` to `group`; adding an existing membership again succeeds.
Error EnsureUserInGroup(System& s, const std::string& user, const std::string& group);
// Creates the account unless it exists; an existing one is left as it is, but gets the home
// the user database names for it when that is missing and `opts` asks for one (its creation
// was cut short).
Error EnsureUser(System& s, const std::string& name, const UserOptions& opts);
// Sets the login shell unless it is already `shell`.
Error EnsureLoginShell(System& s, const std::string& user, const std::string& shell);
// Creates or repairs the kdrSkeleton directories below `home`: mode 0755, owned by `owner`.
Error EnsureSkeleton(System& s, const std::string& home, const std::string& owner);

}  // namespace kdr::sys

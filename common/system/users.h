// Accounts: lookups in the system's user and group database (every configured name service
// counts), and the idempotent account helpers built on System.
#pragma once

#include <sys/types.h>

#include <array>
#include <string>
#include <string_view>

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

// Adds `user` to `group`; adding an existing membership again succeeds.
Error EnsureUserInGroup(System& s, const std::string& user, const std::string& group);
// Creates the account unless it exists; an existing one is left as it is, but gets the home
// it lacks when `opts` asks for one (its creation was cut short).
Error EnsureUser(System& s, const std::string& name, const UserOptions& opts);
// Sets the login shell unless it is already `shell`.
Error EnsureLoginShell(System& s, const std::string& user, const std::string& shell);
// Creates or repairs the kdrSkeleton directories below `home`: mode 0755, owned by `owner`.
Error EnsureSkeleton(System& s, const std::string& home, const std::string& owner);

}  // namespace kdr::sys

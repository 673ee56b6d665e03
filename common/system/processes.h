// Processes as /proc shows them: an account's, and the installer's own line of descent. A
// process keeps the groups it had at its start whatever the group database says later, and
// sudo trusts the groups of the process that calls it: leaving a group takes effect only for
// processes started afterwards.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/system/system.h"

namespace kdr::sys {

// What one /proc/<pid>/status says, before names are looked up.
struct ProcessStatus {
  std::string name;          // the command name, as the process set it (not escaped)
  char state = 0;            // 'R', 'S', 'Z', ...
  long ppid = 0;
  std::vector<long> uids;    // real, effective, saved, file system
  std::vector<long> gids;    // the same for the primary group
  std::vector<long> groups;  // supplementary groups
};

// Parses the text of /proc/<pid>/status; false when a line it needs is missing.
bool parseProcessStatus(std::string_view text, ProcessStatus& out);

// The session ID from the text of /proc/<pid>/stat (the field after the process group's); 0
// when the text cannot be read.
long sessionFromStat(std::string_view text);

// The unit right below the slice of user `uid` in the text of /proc/<pid>/cgroup: the unified
// hierarchy's path, or where there is none, the systemd hierarchy's of cgroup v1. For
// "0::/user.slice/user-1000.slice/user@1000.service/app.slice/x.scope" and uid 1000 it is
// "user@1000.service"; empty when the process is not in that slice.
std::string unitInUserSlice(std::string_view cgroups, long uid);

}  // namespace kdr::sys

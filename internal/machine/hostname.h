// The machine's host name: /etc/hostname, the 127.0.1.1 line of /etc/hosts and the
// running system.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/system/system.h"

namespace kdr::machine {

// Wrapped by every error about a machine name that cannot be a host name.
extern const Error ErrInvalidHostname;

// Applies `name` to /etc/hostname, /etc/hosts and the running system. An empty name
// changes nothing; an invalid one wraps ErrInvalidHostname and writes nothing.
Error EnsureHostname(sys::System& s, const std::string& name);

// The file's content, or empty content when it does not exist.
Result<std::string> readFileOrEmpty(sys::System& s, const std::string& path);

// `existing` /etc/hosts text with its first 127.0.1.1 line replaced by (or, when there is
// none, extended with) "127.0.1.1<TAB>name".
std::string rewriteHostsLine(std::string_view existing, std::string_view name);

}  // namespace kdr::machine

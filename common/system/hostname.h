// The machine's host name.
#pragma once

#include <string_view>

namespace kdr::sys {

// Whether `s` may become the host name as it is: 1 to 63 bytes of lowercase ASCII letters,
// digits and "-", not starting or ending with "-".
bool ValidHostnameLabel(std::string_view s);

}  // namespace kdr::sys

// Text helpers shared by every module: Go-style quoting and duration text.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace kdr {

// Double-quoted with backslash escapes: \a \b \f \n \r \t \v \\ \", \xNN for other control
// bytes and invalid UTF-8, \u/\U for non-printable characters; printable non-ASCII stays.
std::string quote(std::string_view s);

// `s` with every control character written as an escape: C0 and DEL as \xNN, C1 as \u00NN,
// and bytes that are not UTF-8 as \xNN. For text from elsewhere (the backend, a download's
// name) that is printed on the operator's terminal, where ESC or CSI would be obeyed.
std::string escapeControls(std::string_view s);

// Decodes the UTF-8 character at s[i] into r; returns its length, or 0 for an invalid or
// overlong sequence, a surrogate or a value above U+10FFFF.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r);

// Durations as "30s", "1m30s", "500ms", "1.5s", "2h0m0s", "0s".
std::string durationText(std::chrono::nanoseconds d);

// Whole seconds as a status line shows them: "0 s", "6 s", "1 min 5 s", "2 h 3 min"; the
// part of a second is dropped.
std::string readableDuration(std::chrono::nanoseconds d);

// Elements joined with `sep`.
std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Elements as a sentence lists them: "a", "a and b", "a, b and c".
std::string joinWithAnd(const std::vector<std::string>& parts);

// `s` without leading and trailing white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// Reads 'n' random bytes from the kernel (getrandom), never std::random_device.
std::string randomBytes(std::size_t n);

}  // namespace kdr

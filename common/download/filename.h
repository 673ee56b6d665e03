// How a download into a directory names its file: the server's Content-Disposition file
// name, else the last element of the URL that finally answered.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace kdr::download {

// The "filename" parameter of a Content-Disposition value ("filename*" with a UTF-8 or
// ASCII charset takes precedence), quoted or not; "" when there is none.
std::string dispositionFilename(std::string_view value);

// The last element of a URL's path after percent-decoding, as path.Base computes it:
// trailing slashes dropped, "/" for a path of slashes only.
std::string urlFilename(std::string_view url);

// Reduces `name` to its last element (after resolving "." and ".." against the root);
// fails when the name is empty, ends in "/", holds a NUL byte or reduces to "." or "/".
kdr::Result<std::string> usableFilename(std::string_view name);

}  // namespace kdr::download

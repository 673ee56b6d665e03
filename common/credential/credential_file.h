// The credential file: the credential's members at the top level, then "meshcentral".
// Written with a two-space indent, fixed key order and <, >, & escaped, so that the same
// record always gives the same bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/base/error.h"
#include "common/credential/credential.h"
#include "common/credential/json_fields.h"

namespace kdr::credential {

struct credentialFile : Credential {
  std::optional<credential::Meshcentral> Meshcentral;  // "meshcentral", left out when absent
};

// The file's bytes. Fails only on a string that is not valid UTF-8, which JSON cannot carry
// without changing it.
Result<std::string> encodeCredentialFile(const credentialFile& f);

// Reads a file written by any run; unknown keys are ignored, absent keys stay empty.
Result<credentialFile> decodeCredentialFile(std::string_view text);

// The credential members of a decoded object (a poll answer or the file).
Error decodeCredential(const Json& obj, Credential& out);
// The "meshcentral" member of a decoded object; absent or null gives none.
Error decodeMeshcentral(const Json& obj, std::optional<Meshcentral>& out);

// `s` as a JSON string literal with <, > and & written as \u003c, \u003e and \u0026.
Result<std::string> jsonString(std::string_view s);

}  // namespace kdr::credential

// Strict JSON field readers shared by the credential file and the enrolment client. A key
// that is absent or null leaves its member as it was; a value of another JSON type is an
// error naming the key, so a malformed answer is never half-accepted.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/base/error.h"
#include "common/credential/secret.h"

namespace kdr::credential {

using Json = nlohmann::json;

// One JSON document; anything but white space after it is an error.
Result<Json> parseJSON(std::string_view text);

// Fails unless `v` is an object or null (null decodes into nothing).
Error expectObject(const Json& v, std::string_view what);

Error readString(const Json& obj, std::string_view key, std::string& out);
Error readSecret(const Json& obj, std::string_view key, Secret& out);
// Integers only: 5.5, 5.0 and "5" are errors.
Error readInt(const Json& obj, std::string_view key, std::int64_t& out);

}  // namespace kdr::credential

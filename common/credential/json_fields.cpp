#include "common/credential/json_fields.h"

#include <limits>

#include <fmt/format.h>

#include "common/base/text.h"

namespace kdr::credential {
namespace {

// "[json.exception.parse_error.101] parse error at ..." without the library's tag, and
// without the text it quotes from the input ("; last read: '...'"), which may be a secret.
std::string parseErrorText(std::string_view what) {
  if (what.starts_with("[json.exception.")) {
    if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  if (auto quoted = what.find("; last read: "); quoted != std::string_view::npos) what = what.substr(0, quoted);
  return std::string(what);
}

// The JSON kind of a value as an error message names it: "number", "string", "array". Only
// numbers meant for integer members show their value; a string member may hold a secret.
std::string kindOf(const Json& v, bool showNumber = false) {
  if (v.is_number() && showNumber) return "number " + v.dump();
  return v.type_name();
}

const Json* field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

}  // namespace

Result<Json> parseJSON(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(Error::New(parseErrorText(e.what())));
  }
}

Error expectObject(const Json& v, std::string_view what) {
  if (v.is_object() || v.is_null()) return {};
  return errorf("cannot decode {} into {}", kindOf(v), what);
}

Error readString(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return errorf("{}: cannot decode {} into a string", quote(key), kindOf(*v));
  out = v->get<std::string>();
  return {};
}

Error readSecret(const Json& obj, std::string_view key, Secret& out) {
  std::string raw;
  if (Error e = readString(obj, key, raw)) return e;
  if (field(obj, key)) out = Secret(std::move(raw));
  return {};
}

Error readInt(const Json& obj, std::string_view key, std::int64_t& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<std::int64_t>();
    return {};
  }
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      out = static_cast<std::int64_t>(u);
      return {};
    }
    return errorf("{}: number {} overflows an integer", quote(key), u);
  }
  return errorf("{}: cannot decode {} into an integer", quote(key), kindOf(*v, true));
}

}  // namespace kdr::credential

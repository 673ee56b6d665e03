/*
 * Converts a credential record to JSON text and back. Writing is done by hand through
 * ObjectWriter, which fixes the indent, with jsonString escaping each value; reading parses the
 * whole text first and then picks out the known members. Errors from a nested object pass through
 * inMember, which names the object they came from. Secrets are revealed while writing, so the
 * encoded text holds them in the clear.
 */
#include "common/credential/credential_file.h"

#include <fmt/format.h>

#include "common/base/text.h"

namespace kdr::credential {
namespace {

// Appends the lines of one object member: `"key": "value"`.
class ObjectWriter {
 public:
  // The brace is written on construction, so a nested writer must be made after its key, as
  // object() does.
  ObjectWriter(std::string& out, int depth) : out_(out), depth_(depth) { out_ += "{"; }

  Error field(std::string_view key, std::string_view value) {
    // Encoding comes before open(), so a bad value leaves no key without a value in the output.
    auto v = jsonString(value);
    if (!v) return v.error();
    open(key);
    out_ += *v;
    return {};
  }
  // Starts a nested object under `key`; the caller closes it.
  ObjectWriter object(std::string_view key) {
    open(key);
    // Both writers append to the same string, so the outer one must stay idle until the nested one
    // is closed.
    return ObjectWriter(out_, depth_ + 1);
  }
  void close() {
    // An object with no members closes as {} on one line; at depth 1 the brace is indented by 2
    // spaces and members by 4.
    if (any_) out_ += "\n" + std::string(2 * depth_, ' ');
    out_ += "}";
  }

 private:
  void open(std::string_view key) {
    out_ += any_ ? ",\n" : "\n";
    any_ = true;
    out_ += std::string(2 * (depth_ + 1), ' ');
    out_ += fmt::format("\"{}\": ", key);  // keys are fixed ASCII names
  }

  std::string& out_;
  int depth_;
  bool any_ = false;
};

Error writeFile(std::string& out, const credentialFile& f) {
  ObjectWriter top(out, 0);
  if (Error e = top.field("credential", f.Bearer.Reveal())) return e;
  if (Error e = top.field("machine_record_id", f.MachineRecordID)) return e;
  if (Error e = top.field("local_user_password", f.LocalUserPassword.Reveal())) return e;
  if (!f.MachineID.empty()) {
    if (Error e = top.field("machine_id", f.MachineID)) return e;
  }
  ObjectWriter influx = top.object("influxdb");
  if (Error e = influx.field("write_token", f.InfluxDB.WriteToken.Reveal())) return e;
  if (Error e = influx.field("url", f.InfluxDB.URL)) return e;
  if (Error e = influx.field("org", f.InfluxDB.Org)) return e;
  if (Error e = influx.field("bucket", f.InfluxDB.Bucket)) return e;
  influx.close();
  if (f.Meshcentral) {
    ObjectWriter mc = top.object("meshcentral");
    if (Error e = mc.field("server_url", f.Meshcentral->ServerURL)) return e;
    if (Error e = mc.field("mesh_id", f.Meshcentral->MeshID.Reveal())) return e;
    mc.close();
  }
  top.close();
  return {};
}

Error inMember(std::string_view key, Error e) {
  if (!e) return e;
  // errorf keeps e as the cause, so is() and as() still reach it.
  return errorf("in {}: {}", quote(key), e);
}

}  // namespace

Result<std::string> jsonString(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = decodeRune(s, i, r);
    // The offset alone is reported, as the string may be a secret.
    if (n == 0) return fail(errorf("invalid UTF-8 at byte {} of a string", i));
    char c = s[i];
    if (n > 1) {
      out.append(s.substr(i, n));
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == '<' || c == '>' || c == '&') {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
    } else {
      out += c;
    }
    i += n;
  }
  out += '"';
  return out;
}

Result<std::string> encodeCredentialFile(const credentialFile& f) {
  std::string out;
  if (Error e = writeFile(out, f)) return fail(e);
  return out;
}

// Fields are read straight into out, so after an error it may be partly filled.
Error decodeCredential(const Json& obj, Credential& out) {
  if (Error e = expectObject(obj, "the credential")) return e;
  if (Error e = readSecret(obj, "credential", out.Bearer)) return e;
  if (Error e = readString(obj, "machine_record_id", out.MachineRecordID)) return e;
  if (Error e = readSecret(obj, "local_user_password", out.LocalUserPassword)) return e;
  if (Error e = readString(obj, "machine_id", out.MachineID)) return e;
  // Without this member the InfluxDB fields of out keep the values they had.
  if (!obj.is_object() || !obj.contains("influxdb")) return {};
  const Json& influx = obj["influxdb"];
  if (Error e = expectObject(influx, "the InfluxDB credentials")) return inMember("influxdb", e);
  if (Error e = readSecret(influx, "write_token", out.InfluxDB.WriteToken)) return inMember("influxdb", e);
  if (Error e = readString(influx, "url", out.InfluxDB.URL)) return inMember("influxdb", e);
  if (Error e = readString(influx, "org", out.InfluxDB.Org)) return inMember("influxdb", e);
  if (Error e = readString(influx, "bucket", out.InfluxDB.Bucket)) return inMember("influxdb", e);
  return {};
}

Error decodeMeshcentral(const Json& obj, std::optional<Meshcentral>& out) {
  if (!obj.is_object() || !obj.contains("meshcentral") || obj["meshcentral"].is_null()) return {};
  const Json& mc = obj["meshcentral"];
  if (Error e = expectObject(mc, "the MeshCentral record")) return inMember("meshcentral", e);
  // A local record is filled first, so an error leaves out untouched.
  Meshcentral rec;
  if (Error e = readString(mc, "server_url", rec.ServerURL)) return inMember("meshcentral", e);
  if (Error e = readSecret(mc, "mesh_id", rec.MeshID)) return inMember("meshcentral", e);
  out = std::move(rec);
  return {};
}

Result<credentialFile> decodeCredentialFile(std::string_view text) {
  auto doc = parseJSON(text);
  if (!doc) return fail(doc.error());
  credentialFile f;
  // f is itself a Credential, so both decoders read the same top-level object.
  if (Error e = decodeCredential(*doc, f)) return fail(e);
  if (Error e = decodeMeshcentral(*doc, f.Meshcentral)) return fail(e);
  return f;
}

}  // namespace kdr::credential

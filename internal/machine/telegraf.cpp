/*
 * Installs Telegraf from InfluxData's apt repository and writes the environment file holding its
 * InfluxDB access. The embedded signing key passes a digest check before anything on the machine
 * changes. Disk access and the environment file both depend on resolveTelegrafGroup and fail
 * without a group, so they belong after the step that installs the package.
 */
#include "internal/machine/telegraf.h"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "common/base/text.h"
#include "internal/machine/apt.h"
#include "internal/machine/embedded.h"

namespace kdr::machine {

namespace {
#include "internal/machine/influxdata_key.inc"
}  // namespace

const std::string_view influxDataKeySHA256 = kInfluxDataKeySHA256;

// The signed-by path must equal influxDataKeyringPath, where EnsureTelegraf puts the key; apt then
// checks this repository against that file.
const std::string_view influxDataSourcesLine =
    "deb [signed-by=/etc/apt/keyrings/influxdata-archive.asc] https://repos.influxdata.com/debian "
    "stable main";

const std::vector<std::string> telegrafGroupCandidates = {"telegraf", "_telegraf"};

Error EnsureTelegraf(sys::System& s) {
  auto key = influxDataSigningKey();
  if (!key) return key.error();
  // AddAptRepo also refreshes the package lists, so the install can follow directly.
  if (Error e = AddAptRepo(s, "influxdata", *key, std::string(influxDataKeyringPath),
                           std::string(influxDataSourcesLine))) {
    return e;
  }
  if (Error e = s.AptInstall({"telegraf"})) return e;
  return s.EnableService("telegraf");
}

Error EnsureTelegrafDiskAccess(sys::System& s) {
  auto group = resolveTelegrafGroup(s);
  if (!group) return group.error();
  // The package names its service account like its group.
  return s.AddUserToGroup(*group, "disk");
}

// The result contains the write token in plain text, so it must not reach logs or error messages.
std::string telegrafEnv(const std::string& version, const credential::Credential& cred) {
  std::string out = fmt::format("# Created by kdr-install/v{}\n", version);
  // Quoting keeps each value on one line: a token of a, line break, b is written as "a\nb" with a
  // backslash and an n.
  auto line = [&out](std::string_view name, std::string_view value) {
    out += fmt::format("{}={}\n", name, quote(value));
  };
  line("INFLUX_URL", cred.InfluxDB.URL);
  line("INFLUX_TOKEN", cred.InfluxDB.WriteToken.Reveal());
  line("INFLUX_ORGANIZATION", cred.InfluxDB.Org);
  line("INFLUX_BUCKET", cred.InfluxDB.Bucket);
  line("MACHINE_UUID", cred.MachineRecordID);
  return out;
}

Error WriteTelegrafEnv(sys::System& s, const std::string& version, credential::Credential cred) {
  // Without the group the token would be readable beyond the account and the service.
  auto group = resolveTelegrafGroup(s);
  if (!group) return group.error();
  return s.WriteFileOwnerGroup(std::string(telegrafEnvPath), telegrafEnv(version, cred), 0640,
                               "korvane", *group);
}

Result<std::string_view> influxDataSigningKey() {
  std::string_view key = influxDataKey();
  if (Error e = verifyChecksum(key, influxDataKeySHA256)) {
    return fail(errorf("embedded InfluxData signing key failed verification: {}", e));
  }
  return key;
}

Error verifyChecksum(std::string_view data, std::string_view wantHex) {
  // The buffer fits the largest digest OpenSSL produces; size then says how many bytes were
  // filled, 32 for SHA-256.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    return Error::New("sha256: digest failed");
  }
  std::string got;
  // Two digits per byte keep leading zeros, so byte 10 becomes "0a" and the whole digest 64
  // characters.
  for (unsigned int i = 0; i < size; ++i) got += fmt::format("{:02x}", digest[i]);
  // Compares plain text, so an uppercase or empty wantHex is a mismatch.
  if (got != wantHex) return errorf("sha256 mismatch: got {}, want {}", got, wantHex);
  return {};
}

Result<std::string> resolveTelegrafGroup(sys::System& s) {
  for (const auto& name : telegrafGroupCandidates) {
    auto exists = s.GroupExists(name);
    // A failed lookup is not taken as a missing group, which could wrongly select the next name.
    if (!exists) return fail(exists.error());
    if (*exists) return name;
  }
  return fail(errorf(
      "no Telegraf group found (tried [{}]); refusing to write {} without a group, which could "
      "widen readability",
      join(telegrafGroupCandidates, " "), telegrafEnvPath));
}

}  // namespace kdr::machine

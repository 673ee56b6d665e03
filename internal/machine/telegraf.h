// Telegraf from InfluxData's signed repository, and its environment file with the
// machine's InfluxDB write credentials.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"
#include "common/credential/credential.h"
#include "common/system/system.h"

namespace kdr::machine {

inline constexpr std::string_view influxDataKeyringPath = "/etc/apt/keyrings/influxdata-archive.asc";
inline constexpr std::string_view telegrafEnvPath = "/etc/default/telegraf";

// SHA-256 of the embedded signing key, checked before the key is installed.
extern const std::string_view influxDataKeySHA256;
// The one line of /etc/apt/sources.list.d/influxdata.list (without its newline).
extern const std::string_view influxDataSourcesLine;
// Names the Telegraf package may give its group and service account, in order of preference.
extern const std::vector<std::string> telegrafGroupCandidates;

// Adds InfluxData's repository, installs telegraf and enables its service.
Error EnsureTelegraf(sys::System& s);

// Lets the Telegraf service account read the disk devices (group "disk").
Error EnsureTelegrafDiskAccess(sys::System& s);

// Replaces /etc/default/telegraf: owner korvane, the Telegraf group, mode 0640.
Error WriteTelegrafEnv(sys::System& s, const std::string& version, credential::Credential cred);

// The text of /etc/default/telegraf.
std::string telegrafEnv(const std::string& version, const credential::Credential& cred);

// The embedded signing key, once its digest matches.
Result<std::string_view> influxDataSigningKey();

// Succeeds when the lowercase hexadecimal SHA-256 of `data` equals `wantHex`.
Error verifyChecksum(std::string_view data, std::string_view wantHex);

// The first existing group of telegrafGroupCandidates.
Result<std::string> resolveTelegrafGroup(sys::System& s);

}  // namespace kdr::machine

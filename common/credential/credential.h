// The machine credential the backend hands out on approval, and the MeshCentral
// provisioning record that arrives with it. Printed forms show every Secret redacted.
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include <fmt/format.h>

#include "common/credential/secret.h"

namespace kdr::credential {

// Write credentials for the metrics database.
struct InfluxDB {
  Secret WriteToken;
  std::string URL;
  std::string Org;
  std::string Bucket;

  bool operator==(const InfluxDB&) const = default;
};

// The machine credential record. The bearer credential is called Bearer here because a
// C++ member may not share its class's name; in JSON it is "credential".
struct Credential {
  Secret Bearer;
  std::string MachineRecordID;
  Secret LocalUserPassword;
  std::string MachineID;  // left out of JSON when empty
  credential::InfluxDB InfluxDB;

  bool operator==(const Credential&) const = default;
};

// Where the machine's MeshCentral agent is to join.
struct Meshcentral {
  std::string ServerURL;
  Secret MeshID;

  bool operator==(const Meshcentral&) const = default;
};

// Log forms with field names, secrets redacted:
// {WriteToken:[REDACTED] URL:https://influx Org:kdr Bucket:metrics}
std::string toString(const InfluxDB& v);
std::string toString(const Credential& v);
std::string toString(const Meshcentral& v);

inline std::ostream& operator<<(std::ostream& os, const InfluxDB& v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, const Credential& v) { return os << toString(v); }
inline std::ostream& operator<<(std::ostream& os, const Meshcentral& v) { return os << toString(v); }

}  // namespace kdr::credential

template <class T>
  requires std::is_same_v<T, kdr::credential::InfluxDB> || std::is_same_v<T, kdr::credential::Credential> ||
           std::is_same_v<T, kdr::credential::Meshcentral>
struct fmt::formatter<T> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const T& v, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(kdr::credential::toString(v), ctx);
  }
};

/*
 * Formats the credential records as one-line log text; Secret members go in as they are, so their
 * own formatter does the redacting, and Reveal must not be called here.
 */
#include "common/credential/credential.h"

namespace kdr::credential {

std::string toString(const InfluxDB& v) {
  return fmt::format("{{WriteToken:{} URL:{} Org:{} Bucket:{}}}", v.WriteToken, v.URL, v.Org, v.Bucket);
}

std::string toString(const Credential& v) {
  return fmt::format("{{Credential:{} MachineRecordID:{} LocalUserPassword:{} MachineID:{} InfluxDB:{}}}",
                     v.Bearer, v.MachineRecordID, v.LocalUserPassword, v.MachineID, toString(v.InfluxDB));
}

std::string toString(const Meshcentral& v) {
  return fmt::format("{{ServerURL:{} MeshID:{}}}", v.ServerURL, v.MeshID);
}

}  // namespace kdr::credential

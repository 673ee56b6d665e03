// The enrolment half of the backend: intents, polls and what an approval hands out.
#include <fmt/format.h>

#include "common/base/text.h"
#include "tools/mock-backend/backend.h"

namespace kdr::mock {
namespace {

// The installer sends compact JSON: no white space between tokens, none at the end.
bool hasWhiteSpaceOutsideStrings(std::string_view body) {
  // `escaped` covers the one character after a backslash, so in "x\" y" the quote does not end the
  // string and the space is not counted.
  bool inString = false, escaped = false;
  for (char c : body) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return true;
    }
  }
  return false;
}

// Why the intent body is not exactly {"api_version":1,"machine_id":…,"hostname":…,"arch":…},
// or "" when it is.
std::string intentProblem(const Request& req, const nlohmann::ordered_json& j) {
  if (req.contentType != "application/json") {
    return fmt::format("Content-Type is {}, want \"application/json\"", quote(req.contentType));
  }
  // This looks at the raw body because parsing drops white space. It also runs before the validity
  // check, so a malformed body with spaces is reported as not compact.
  if (hasWhiteSpaceOutsideStrings(req.body)) return "body is not compact JSON";
  if (j.is_discarded() || !j.is_object()) return "body is not a JSON object";
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) keys.push_back(key);
  // Comparing the whole list catches missing, extra and reordered keys. It must precede the
  // look-ups below, since operator[] on a const object requires the key to exist.
  if (keys != std::vector<std::string>{"api_version", "machine_id", "hostname", "arch"}) {
    return fmt::format("keys are [{}], want [api_version machine_id hostname arch] in this order",
                       join(keys, " "));
  }
  // 1.0 is refused as well, being a floating-point number to the parser.
  if (!j["api_version"].is_number_integer() || j["api_version"].get<long long>() != 1) {
    return "api_version must be the integer 1";
  }
  for (const char* key : {"machine_id", "hostname", "arch"}) {
    if (!j[key].is_string()) return fmt::format("{} must be a string", key);
  }
  if (j["machine_id"].get<std::string>().empty()) return "machine_id is empty";
  std::string arch = j["arch"].get<std::string>();
  if (arch != "amd64" && arch != "aarch64") return fmt::format("arch {} is not amd64 or aarch64", quote(arch));
  return "";
}

}  // namespace

std::string Backend::newPin() {
  if (!settings_.pin.empty()) return settings_.pin;
  std::string pin;
  // Each byte gives one digit, 237 giving '7', so the PIN has six characters and keeps leading
  // zeros.
  for (unsigned char b : randomBytes(6)) pin += static_cast<char>('0' + b % 10);
  return pin;
}

Reply Backend::enrolIntent(const Request& req) {
  // With exceptions off, bad JSON comes back as a discarded value, which intentProblem reports.
  auto j = nlohmann::ordered_json::parse(req.body, nullptr, false);
  if (std::string problem = intentProblem(req, j); !problem.empty()) {
    return errorReply(400, "bad_request", problem);
  }
  // Creates the machine on its first intent; a repeated intent updates the same entry.
  Machine& m = machines_[j["machine_id"].get<std::string>()];
  m.hostname = j["hostname"].get<std::string>();
  m.arch = j["arch"].get<std::string>();
  m.intents++;
  // The poll thresholds count from the latest intent, and an expiry ordered for the earlier one is
  // dropped.
  m.polls = 0;
  m.expireNext = false;
  // An approval outlasts new intents, whereas a rejected or expired machine goes back to pending
  // with a new PIN.
  if (m.status == "approved" || settings_.alreadyApproved) {
    m.status = "approved";
    m.pin.clear();
    return jsonReply(200, {{"status", "already_approved"}, {"pin", ""}});
  }
  m.status = "pending";
  m.pin = newPin();
  return jsonReply(200, {{"status", "pending"}, {"pin", m.pin}});
}

Reply Backend::enrolPoll(const QueryParams& query) {
  auto ids = queryValues(query, "machine_id");
  // The second test refuses other parameters beside machine_id.
  if (ids.size() != 1 || query.size() != 1) {
    return errorReply(400, "bad_request", "want exactly one query parameter machine_id");
  }
  auto it = machines_.find(ids[0]);
  if (it == machines_.end()) {
    return errorReply(404, "unknown_machine", fmt::format("no enrolment intent for {}", quote(ids[0])));
  }
  Machine& m = it->second;
  // Counted before the thresholds are compared: with approveAfter 2 the first poll answers pending
  // and the second hands out the credential.
  m.polls++;
  // An expiry ordered through admin overrides any status, even approved.
  if (m.expireNext) {
    m.expireNext = false;
    m.status = "expired";
  } else if (m.status == "pending") {
    // Expiry is tested before approval, so with both set to 3 the third poll expires. The setting
    // is shared: the first machine to reach it switches it off for the others.
    if (settings_.expireOnPoll > 0 && m.polls == settings_.expireOnPoll) {
      settings_.expireOnPoll = 0;  // once: the client's new intent then goes through
      m.status = "expired";
    } else if (settings_.approveAfter > 0 && m.polls >= settings_.approveAfter) {
      m.status = "approved";
    } else if (settings_.rejectAfter > 0 && m.polls >= settings_.rejectAfter) {
      m.status = "rejected";
    }
  }
  // The status stays expired, so further polls get the same error until a new intent.
  if (m.status == "expired") {
    return errorReply(settings_.expireStatus, "credential_expired", "approval window expired; submit a new intent");
  }
  // Each poll of an approved machine gets the full answer again. A rejection goes out below as an
  // ordinary 200 with its status.
  if (m.status == "approved") return approvedAnswer(it->first, m);
  return jsonReply(200, {{"status", m.status}, {"pin", m.pin}, {"next_poll_seconds", settings_.nextPollSeconds}});
}

Reply Backend::approvedAnswer(const std::string& machineId, const Machine& m) {
  const Settings& s = settings_;
  nlohmann::ordered_json body = {
      {"status", "approved"},
      {"pin", m.pin},
      {"next_poll_seconds", s.nextPollSeconds},
      {"credential", s.credential},
      {"machine_record_id", s.machineRecordId},
      {"local_user_password", s.localUserPassword},
      {"machine_id", machineId},
      {"influxdb", {{"write_token", s.influxToken}, {"url", s.influxUrl}, {"org", s.influxOrg}, {"bucket", s.influxBucket}}},
  };
  // "on" sends an object and "null" an explicit null; any other value leaves the key out.
  if (s.meshcentral == "on") {
    body["meshcentral"] = {{"server_url", s.meshServerUrl}, {"mesh_id", s.meshId}};
  } else if (s.meshcentral == "null") {
    body["meshcentral"] = nullptr;
  }
  // Added last so that it follows meshcentral in the ordered output.
  body["machine_name"] = s.machineName;
  return jsonReply(200, body);
}

}  // namespace kdr::mock

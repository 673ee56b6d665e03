// The client side of enrolment: announce the machine (intent), then poll until an admin
// approves it. No state between calls; waiting and reacting to statuses is the stage's job.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/credential/credential.h"
#include "common/http/http.h"

namespace kdr::enroll {

struct IntentResponse {
  std::string Status;  // "already_approved", or anything else when a PIN was issued
  std::string PIN;
};

// What an approval delivers.
struct EnrolResult {
  credential::Credential Credential;
  std::optional<credential::Meshcentral> Meshcentral;
  std::string MachineName;
};

struct PollResponse {
  std::string Status;  // "pending", "approved", "rejected"
  std::string PIN;
  std::int64_t NextPollSeconds = 0;
  std::optional<EnrolResult> Result;  // present exactly when Status is "approved"
};

// An error the backend reported in its JSON error body; find it with kdr::as<EnrolError>.
struct EnrolError {
  std::string Code;
  std::string Message;
  int Status = 0;
};

// "enrolment failed (code): message", or "enrolment failed (code)" without a message.
Error newEnrolError(EnrolError e);

// The two calls as the enrolment stage uses them; Client is the real one.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual Result<IntentResponse> EnrolIntent(Context& ctx, const std::string& machineID,
                                             const std::string& hostname, const std::string& arch) = 0;
  virtual Result<PollResponse> EnrolPoll(Context& ctx, const std::string& machineID) = 0;
};

class Client : public Backend {
 public:
  Result<IntentResponse> EnrolIntent(Context& ctx, const std::string& machineID, const std::string& hostname,
                                     const std::string& arch) override;
  Result<PollResponse> EnrolPoll(Context& ctx, const std::string& machineID) override;

  std::string baseURL;  // without trailing "/"
  http::Options http;   // the shared HTTP client's settings: system trust store, time limits
};

// A client for `baseURL`, its trailing slashes removed. The base URL must use https unless
// its host is a loopback address, because the credential and the software the installer
// runs as root travel over it.
Result<Client> NewClient(std::string_view baseURL, http::Options opts = {});

// Refuses a base URL that would carry credentials in clear to another machine.
Error CheckBaseURL(std::string_view baseURL);

}  // namespace kdr::enroll

#include "internal/enroll/client.h"

#include <fmt/format.h>

#include "common/base/text.h"
#include "common/credential/credential_file.h"
#include "common/credential/json_fields.h"

namespace kdr::enroll {
namespace {

using credential::Json;

constexpr std::string_view intentPath = "/machine/v1/enrol-intent";
constexpr std::string_view pollPath = "/machine/v1/enrol-poll";
// Far more than any answer of the protocol; a larger body is an error, not memory growth.
constexpr std::size_t maxBodyBytes = 1024 * 1024;

// One exchange as the two calls need it: transport failures and body failures are told
// apart, because the messages name different steps.
struct Exchange {
  http::Response response;
  Error err;
  bool gotHead = false;
};

Exchange exchange(Context& ctx, const http::Request& req, const http::Options& opts) {
  Exchange x;
  http::BodyHandler handler{
      .onHead =
          [&](const http::Response&) {
            x.gotHead = true;
            return Error();
          },
      .onBody =
          [&](std::string_view bytes) {
            if (x.response.body.size() + bytes.size() > maxBodyBytes) {
              return Error::New(fmt::format("answer body larger than {} bytes", maxBodyBytes));
            }
            x.response.body.append(bytes);
            return Error();
          },
  };
  auto r = http::stream(ctx, req, handler, opts);
  // A certificate refused for its dates may be accepted once the clock has been set.
  while (!r && !x.gotHead) {
    Error err = r.error();
    if (!http::retryAfterClockCheck(err)) {
      r = fail(err);
      break;
    }
    r = http::stream(ctx, req, handler, opts);
  }
  if (!r) {
    x.err = r.error();
    return x;
  }
  std::string body = std::move(x.response.body);
  x.response = std::move(*r);
  x.response.body = std::move(body);
  return x;
}

// The error for a non-200 answer of the call `what`: the backend's own error when its body
// carries one, else the bare status.
Error statusError(std::string_view what, const http::Response& resp) {
  auto doc = credential::parseJSON(resp.body);
  if (doc && doc->is_object()) {
    std::string code, message;
    bool decoded = !credential::readString(*doc, "error", code) && !credential::readString(*doc, "message", message);
    if (decoded && !code.empty()) {
      return newEnrolError(EnrolError{.Code = code, .Message = message, .Status = resp.status});
    }
  }
  return errorf("{} failed: unexpected status {}", what, resp.status);
}

Error decodeIntent(std::string_view body, IntentResponse& out) {
  auto doc = credential::parseJSON(body);
  if (!doc) return doc.error();
  if (Error e = credential::expectObject(*doc, "the intent response")) return e;
  if (Error e = credential::readString(*doc, "status", out.Status)) return e;
  return credential::readString(*doc, "pin", out.PIN);
}

}  // namespace

Error newEnrolError(EnrolError e) {
  // The backend's text reaches the operator's terminal: escaped, it cannot drive it.
  std::string message = e.Message.empty()
                            ? fmt::format("enrolment failed ({})", escapeControls(e.Code))
                            : fmt::format("enrolment failed ({}): {}", escapeControls(e.Code),
                                          escapeControls(e.Message));
  return Error::Typed(std::move(e), std::move(message));
}

Result<IntentResponse> Client::EnrolIntent(Context& ctx, const std::string& machineID, const std::string& hostname,
                                           const std::string& arch) {
  // Written by hand to fix the key order; jsonString also escapes <, > and &.
  auto id = credential::jsonString(machineID);
  auto host = credential::jsonString(hostname);
  auto ar = credential::jsonString(arch);
  for (const auto* part : {&id, &host, &ar}) {
    if (!*part) return fail(errorf("encoding enrol-intent request: {}", part->error()));
  }
  std::string body = fmt::format(R"({{"api_version":1,"machine_id":{},"hostname":{},"arch":{}}})", *id, *host, *ar);

  auto url = http::parseUrl(baseURL + std::string(intentPath));
  if (!url) return fail(errorf("building enrol-intent request: {}", url.error()));
  http::Request req{.method = "POST", .url = url->text(), .body = std::move(body)};
  req.headers.set("Content-Type", "application/json");

  Exchange x = exchange(ctx, req, http);
  if (x.err) {
    if (x.gotHead) return fail(errorf("reading enrol-intent response: {}", x.err));
    return fail(errorf("calling enrol-intent endpoint: {}", x.err));
  }
  if (x.response.status != 200) return fail(statusError("enrol-intent", x.response));

  IntentResponse out;
  if (Error e = decodeIntent(x.response.body, out)) return fail(errorf("decoding enrol-intent response: {}", e));
  return out;
}

Result<PollResponse> Client::EnrolPoll(Context& ctx, const std::string& machineID) {
  auto url = http::parseUrl(baseURL + std::string(pollPath));
  if (!url) return fail(errorf("building enrol-poll URL: {}", url.error()));
  url->setQueryParam("machine_id", machineID);
  http::Request req{.method = "GET", .url = url->text()};

  Exchange x = exchange(ctx, req, http);
  if (x.err) {
    if (x.gotHead) return fail(errorf("reading enrol-poll response: {}", x.err));
    return fail(errorf("calling enrol-poll endpoint: {}", x.err));
  }
  if (x.response.status != 200) return fail(statusError("enrol-poll", x.response));

  auto doc = credential::parseJSON(x.response.body);
  if (!doc) return fail(errorf("decoding enrol-poll response: {}", doc.error()));
  PollResponse out;
  Error e = credential::expectObject(*doc, "the poll response");
  if (!e) e = credential::readString(*doc, "status", out.Status);
  if (!e) e = credential::readString(*doc, "pin", out.PIN);
  if (!e) e = credential::readInt(*doc, "next_poll_seconds", out.NextPollSeconds);
  if (e) return fail(errorf("decoding enrol-poll response: {}", e));
  if (out.Status != "approved") return out;

  EnrolResult result;
  if (Error ce = credential::decodeCredential(*doc, result.Credential)) {
    return fail(errorf("decoding enrol-poll credential: {}", ce));
  }
  Error xe = credential::decodeMeshcentral(*doc, result.Meshcentral);
  if (!xe) xe = credential::readString(*doc, "machine_name", result.MachineName);
  if (xe) return fail(errorf("decoding enrol-poll extras: {}", xe));
  out.Result = std::move(result);
  return out;
}

Result<Client> NewClient(std::string_view baseURL, http::Options opts) {
  while (baseURL.ends_with('/')) baseURL.remove_suffix(1);
  if (Error e = CheckBaseURL(baseURL)) return fail(e);
  Client c;
  c.baseURL = std::string(baseURL);
  c.http = std::move(opts);
  return c;
}

}  // namespace kdr::enroll

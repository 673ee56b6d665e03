/*
 * Answers one request at a time in a fixed order: admin paths first, then the bearer check, then a
 * waiting fault, and last the ordinary route. Backend::handle holds one mutex around all of that,
 * so the methods below it use the settings, machines and request log without locking and must not
 * call handle again. Enrolment intents create the machines, while polls and admin decisions change
 * them. A reply only describes the answer; its Delivery tells the connection whether to send it
 * whole, cut it or stay silent.
 */
#include "tools/mock-backend/backend.h"

#include <boost/beast/http/status.hpp>
#include <fmt/format.h>

#include "common/base/text.h"
#include "tools/mock-backend/files.h"

namespace kdr::mock {
namespace {

constexpr std::string_view meshAgentPath = "/machine/v1/mesh-agent";
constexpr std::string_view meshSettingsPath = "/machine/v1/mesh-agent/settings";
constexpr std::string_view packagesPrefix = "/machine/v1/packages/";
constexpr std::string_view rustdeskPrefix = "/rustdesk/rustdesk/releases/download/";
constexpr std::string_view filesPrefix = "/files/";
constexpr std::string_view repoPrefix = "/debian/";

// Packages match by prefix, so an unknown package path without the credential gets 401, not 404.
// The /files/ paths that redirects point to need no credential.
bool needsBearer(std::string_view path) {
  return path == meshAgentPath || path == meshSettingsPath || path.starts_with(packagesPrefix);
}

std::string reasonPhrase(int status) {
  auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  return std::string(reason.data(), reason.size());
}

Reply methodNotAllowed(std::string_view allowed) {
  Reply r = errorReply(405, "method_not_allowed", fmt::format("use {}", allowed));
  r.headers.emplace_back("Allow", allowed);
  return r;
}

// HTML on purpose differs from the JSON of errorReply: the client meets an error body it cannot
// read as an error object.
Reply injectedStatus(int status) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = fmt::format("<html><body><h1>{} {}</h1><p>injected by kdr-mock-backend</p></body></html>\n", status,
                       reasonPhrase(status));
  return r;
}

// Only StallBody and Reset arrive from handle, which deals with Status and Stall before it routes.
Delivery deliveryOf(FaultKind kind) {
  switch (kind) {
    case FaultKind::Stall: return Delivery::Stall;
    case FaultKind::StallBody: return Delivery::StallBody;
    case FaultKind::Reset: return Delivery::Reset;
    case FaultKind::Status: break;
  }
  return Delivery::Send;
}

}  // namespace

// ordered_json keeps keys in the order they were written, and dump() without arguments puts no
// white space between tokens.
Reply jsonReply(int status, const nlohmann::ordered_json& body) {
  Reply r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = body.dump();
  return r;
}

Reply errorReply(int status, std::string_view code, std::string_view message) {
  return jsonReply(status, {{"error", code}, {"message", message}});
}

Backend::Backend(Settings settings, std::string filesDir, std::string repoDir)
    : settings_(std::move(settings)), files_(std::move(filesDir)), repo_(std::move(repoDir)) {}

Reply Backend::handle(const Request& req) {
  auto [path, rawQuery] = splitTarget(req.target);
  QueryParams query = parseQuery(rawQuery);
  std::lock_guard lock(mu_);
  // Returning here keeps admin calls free of the credential, lets them use up no fault and leaves
  // them out of the request log.
  if (path.starts_with("/admin/")) return admin(req, path, query);

  Reply reply;
  // An absent header is an empty optional, which compares unequal to the string, so it gets 401
  // too. This test precedes takeFault, so a refused request uses up no fault.
  if (needsBearer(path) && req.authorization != "Bearer " + settings_.credential) {
    reply = errorReply(401, "unauthorized", "a valid bearer credential is required");
    reply.headers.emplace_back("WWW-Authenticate", "Bearer");
  } else if (auto fault = takeFault(path); fault && fault->kind == FaultKind::Status) {
    reply = injectedStatus(fault->status);
  } else if (fault && fault->kind == FaultKind::Stall) {
    // route is not called, so a stalled poll or intent changes no enrolment state; status 0 marks
    // it in the log.
    reply.status = 0;
    reply.delivery = Delivery::Stall;
  } else {
    // The request takes full effect even when the reply is then cut: a poll whose body is reset
    // still counts as a poll.
    reply = route(req, path, query);
    if (fault) reply.delivery = deliveryOf(fault->kind);
  }
  // The log keeps whether an Authorization header came, not whether it was right, and the intended
  // status even for a cut reply.
  requests_.push_back({req.method, req.target, req.host, req.authorization.has_value(), reply.status});
  return reply;
}

Reply Backend::route(const Request& req, std::string_view path, const QueryParams& query) {
  bool get = req.method == "GET" || req.method == "HEAD";
  if (path == "/machine/v1/enrol-intent") {
    return req.method == "POST" ? enrolIntent(req) : methodNotAllowed("POST");
  }
  if (path == "/machine/v1/enrol-poll") {
    return req.method == "GET" ? enrolPoll(query) : methodNotAllowed("GET");
  }
  if (path == meshAgentPath) return get ? meshAgent(req, query) : methodNotAllowed("GET, HEAD");
  if (path == meshSettingsPath) return get ? download(req, "meshagent.msh") : methodNotAllowed("GET, HEAD");
  if (path == std::string(packagesPrefix) + "kdr-agent/download") {
    return get ? package(req, query) : methodNotAllowed("GET, HEAD");
  }
  if (path.starts_with(rustdeskPrefix)) {
    // VERSION/NAME: only the name picks the file.
    std::string_view rest = path.substr(rustdeskPrefix.size());
    // For "1.4.2/tool.deb" the slash is at 5 and the name is "tool.deb". An empty version puts the
    // slash at 0 and falls through to the 404.
    auto slash = rest.find('/');
    if (slash != std::string_view::npos && slash > 0) {
      return get ? serveFile(req, std::string(rest.substr(slash + 1))) : methodNotAllowed("GET, HEAD");
    }
  }
  if (path.starts_with(filesPrefix)) {
    return get ? serveFile(req, std::string(path.substr(filesPrefix.size()))) : methodNotAllowed("GET, HEAD");
  }
  if (!repo_.empty() && path.starts_with(repoPrefix)) {
    std::string relative(path.substr(repoPrefix.size()));
    return get ? servePath(req, fileInTree(repo_, relative), relative) : methodNotAllowed("GET, HEAD");
  }
  return errorReply(404, "not_found", fmt::format("no endpoint {}", quote(path)));
}

// The first fault for the path wins. A `remaining` of 2 fires twice and is then erased; one that
// starts at 0 is never counted down and stays. The copy is taken first because erase invalidates
// the iterator.
std::optional<Fault> Backend::takeFault(std::string_view path) {
  for (auto it = settings_.faults.begin(); it != settings_.faults.end(); ++it) {
    if (it->path != path) continue;
    Fault f = *it;
    if (it->remaining > 0 && --it->remaining == 0) settings_.faults.erase(it);
    return f;
  }
  return std::nullopt;
}

Reply Backend::admin(const Request& req, std::string_view path, const QueryParams& query) {
  auto ok = [] { return jsonReply(200, {{"ok", true}}); };
  if (path == "/admin/state" || path == "/admin/requests") {
    if (req.method != "GET") return methodNotAllowed("GET");
    if (path == "/admin/requests") {
      nlohmann::ordered_json list = nlohmann::ordered_json::array();
      for (const Record& r : requests_) {
        list.push_back({{"method", r.method}, {"target", r.target}, {"host", r.host}, {"auth", r.auth},
                        {"status", r.status}});
      }
      return jsonReply(200, list);
    }
    nlohmann::ordered_json machines = nlohmann::ordered_json::object();
    for (const auto& [id, m] : machines_) {
      machines[id] = {{"status", m.status}, {"pin", m.pin},       {"hostname", m.hostname},
                      {"arch", m.arch},     {"intents", m.intents}, {"polls", m.polls}};
    }
    return jsonReply(200, {{"machines", machines}, {"settings", settingsJson(settings_)}});
  }

  if (req.method != "POST") return methodNotAllowed("POST");
  if (path == "/admin/approve") return decide(query, "approved");
  if (path == "/admin/reject") return decide(query, "rejected");
  if (path == "/admin/expire") return decide(query, "expired");
  if (path == "/admin/config") {
    // Settings are applied to a copy, so one bad parameter leaves all the current ones untouched.
    // Waiting faults are part of Settings and travel with the copy.
    Settings changed = settings_;
    for (const auto& [name, value] : query) {
      if (Error err = applySetting(changed, name, value)) return errorReply(400, "bad_setting", err.message());
    }
    settings_ = std::move(changed);
    return ok();
  }
  if (path == "/admin/faults/clear") {
    settings_.faults.clear();
    return ok();
  }
  // Other settings changed through /admin/config survive a reset.
  if (path == "/admin/reset") {
    machines_.clear();
    settings_.faults.clear();
    requests_.clear();
    return ok();
  }
  return errorReply(404, "not_found", fmt::format("no admin endpoint {}", quote(path)));
}

// Without machine_id the decision reaches only pending machines; machines named by id are changed
// whatever their status.
Reply Backend::decide(const QueryParams& query, const std::string& status) {
  auto ids = queryValues(query, "machine_id");
  auto apply = [&](Machine& m) {
    if (status == "expired") {
      m.expireNext = true;  // the next poll answers credential_expired
    } else {
      m.status = status;
    }
  };
  if (ids.empty()) {
    for (auto& [id, m] : machines_) {
      if (m.status == "pending") apply(m);
    }
    return jsonReply(200, {{"ok", true}});
  }
  // All ids are checked before the first change, so an unknown one changes nothing and operator[]
  // below cannot create a machine.
  for (const auto& id : ids) {
    if (!machines_.contains(id)) return errorReply(404, "unknown_machine", fmt::format("no machine {}", quote(id)));
  }
  for (const auto& id : ids) apply(machines_[id]);
  return jsonReply(200, {{"ok", true}});
}

}  // namespace kdr::mock

/*
 * Sets and reports the mock's settings by name. applySetting looks the name up in a table of
 * setters, each built by a small factory that binds a Settings member to its check: free text, a
 * number in a range, on or off, or one of a few words. Faults have their own syntax, read by
 * parseFault, and are appended where other settings are overwritten. settingsJson goes the other
 * way and lists the values under the same names, so a new setting needs an entry both there and in
 * the table.
 */
#include "tools/mock-backend/settings.h"

#include <charconv>
#include <functional>
#include <map>

#include <fmt/ranges.h>

#include "common/base/text.h"

namespace kdr::mock {
namespace {

// Both bounds are allowed and the whole text must be the number: "12x", "+5", " 5" and an empty
// value are refused, as is one that overflows int. `name` only serves the error message.
Result<int> parseInt(std::string_view name, std::string_view value, int min, int max) {
  int n = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc() || end != value.data() + value.size() || n < min || n > max) {
    return fail(errorf("{}: {} is not a number from {} to {}", name, quote(value), min, max));
  }
  return n;
}

Result<bool> parseSwitch(std::string_view name, std::string_view value) {
  if (value == "on") return true;
  if (value == "off") return false;
  return fail(errorf("{}: {} is neither on nor off", name, quote(value)));
}

Error oneOf(std::string_view name, std::string_view value, std::vector<std::string_view> allowed) {
  for (auto a : allowed) {
    if (value == a) return {};
  }
  return errorf("{}: {} is not one of {}", name, quote(value), fmt::join(allowed, ", "));
}

using Setter = std::function<Error(Settings&, std::string_view name, std::string_view value)>;

// Accepts anything, an empty value included. The member pointer lets one factory serve every
// string setting; the Settings object itself arrives with the call.
Setter text(std::string Settings::*field) {
  return [field](Settings& s, std::string_view, std::string_view v) {
    s.*field = std::string(v);
    return Error();
  };
}

// The field is assigned only after the value has passed, which is how a bad value leaves the
// settings untouched. The other factories that check their value keep to the same order.
Setter number(int Settings::*field, int min, int max) {
  return [=](Settings& s, std::string_view name, std::string_view v) {
    auto n = parseInt(name, v, min, max);
    if (!n) return n.error();
    s.*field = *n;
    return Error();
  };
}

Setter onOff(bool Settings::*field) {
  return [field](Settings& s, std::string_view name, std::string_view v) {
    auto b = parseSwitch(name, v);
    if (!b) return b.error();
    s.*field = *b;
    return Error();
  };
}

// The lambda keeps its own copy of the list, but the views in it still point at the caller's text,
// so they must refer to string literals or something else that lives as long as the table.
Setter choice(std::string Settings::*field, std::vector<std::string_view> allowed) {
  return [=](Settings& s, std::string_view name, std::string_view v) {
    if (Error err = oneOf(name, v, allowed)) return err;
    s.*field = std::string(v);
    return Error();
  };
}

// Built on the first call and only read afterwards. The transparent std::less<> lets applySetting
// search with a string_view without making a string.
const std::map<std::string, Setter, std::less<>>& setters() {
  static const std::map<std::string, Setter, std::less<>> table = {
      {"pin", text(&Settings::pin)},
      {"approve-after", number(&Settings::approveAfter, 0, 1'000'000)},
      {"reject-after", number(&Settings::rejectAfter, 0, 1'000'000)},
      {"next-poll-seconds", number(&Settings::nextPollSeconds, 0, 1'000'000)},
      {"already-approved", onOff(&Settings::alreadyApproved)},
      {"expire-on-poll", number(&Settings::expireOnPoll, 0, 1'000'000)},
      {"expire-status", number(&Settings::expireStatus, 200, 599)},
      {"credential", text(&Settings::credential)},
      {"machine-record-id", text(&Settings::machineRecordId)},
      {"local-user-password", text(&Settings::localUserPassword)},
      {"influx-token", text(&Settings::influxToken)},
      {"influx-url", text(&Settings::influxUrl)},
      {"influx-org", text(&Settings::influxOrg)},
      {"influx-bucket", text(&Settings::influxBucket)},
      {"meshcentral", choice(&Settings::meshcentral, {"on", "off", "null"})},
      {"mesh-server-url", text(&Settings::meshServerUrl)},
      {"mesh-id", text(&Settings::meshId)},
      {"machine-name", text(&Settings::machineName)},
      {"range", onOff(&Settings::range)},
      {"content-disposition", onOff(&Settings::contentDisposition)},
      {"redirect", choice(&Settings::redirect, {"off", "same", "cross"})},
      {"redirect-host", text(&Settings::redirectHost)},
      {"rate", number(&Settings::rate, 0, 1'000'000'000)},
      {"fault",
       [](Settings& s, std::string_view, std::string_view v) {
         // The fault is parsed in full before it is added, so a bad one leaves the list alone.
         // Repeated faults add up in the order given.
         auto f = parseFault(v);
         if (!f) return f.error();
         s.faults.push_back(*f);
         return Error();
       }},
  };
  return table;
}

std::string_view kindName(const Fault& f) {
  switch (f.kind) {
    case FaultKind::Status: return "status";
    case FaultKind::Stall: return "stall";
    case FaultKind::StallBody: return "stall-body";
    case FaultKind::Reset: return "reset";
  }
  return "";
}

}  // namespace

Error applySetting(Settings& s, std::string_view name, std::string_view value) {
  auto it = setters().find(name);
  if (it == setters().end()) return errorf("unknown setting {}", quote(name));
  return it->second(s, name, value);
}

Result<Fault> parseFault(std::string_view spec) {
  // The last '=' splits, so the path may contain others: "/a?x=1=503:2" gives the path "/a?x=1",
  // status 503 and a count of 2.
  auto eq = spec.rfind('=');
  if (eq == std::string_view::npos || eq == 0 || spec[0] != '/') {
    return fail(errorf("fault {}: want PATH=KIND[:COUNT]", quote(spec)));
  }
  Fault f;
  f.path = std::string(spec.substr(0, eq));
  std::string_view kind = spec.substr(eq + 1);
  // Only the text after the '=' is searched, so a colon in the path does no harm. Without a colon
  // `remaining` stays 0, meaning every request; a colon with nothing after it is an error.
  if (auto colon = kind.find(':'); colon != std::string_view::npos) {
    auto n = parseInt("fault count", kind.substr(colon + 1), 0, 1'000'000);
    if (!n) return fail(n.error());
    f.remaining = *n;
    kind = kind.substr(0, colon);
  }
  if (kind == "stall") {
    f.kind = FaultKind::Stall;
  } else if (kind == "stall-body") {
    f.kind = FaultKind::StallBody;
  } else if (kind == "reset") {
    f.kind = FaultKind::Reset;
  } else {
    auto code = parseInt("fault status", kind, 200, 599);
    // The number error is replaced by one that lists the kinds, since a misspelt word such as
    // "stal" also ends up here.
    if (!code) return fail(errorf("fault {}: KIND is a status from 200 to 599, stall, stall-body or reset", quote(spec)));
    f.kind = FaultKind::Status;
    f.status = *code;
  }
  return f;
}

// Faults are listed under "faults", though each is set through "fault". A fault of a kind other
// than "status" shows status 0, the value parseFault leaves there.
nlohmann::ordered_json settingsJson(const Settings& s) {
  nlohmann::ordered_json faults = nlohmann::ordered_json::array();
  for (const Fault& f : s.faults) {
    faults.push_back({{"path", f.path}, {"kind", kindName(f)}, {"status", f.status}, {"remaining", f.remaining}});
  }
  // Since each entry is a pair that starts with a string, the JSON library reads the list as an
  // object, and the ordered type keeps the keys in this order.
  return {
      {"pin", s.pin},
      {"approve-after", s.approveAfter},
      {"reject-after", s.rejectAfter},
      {"next-poll-seconds", s.nextPollSeconds},
      {"already-approved", s.alreadyApproved},
      {"expire-on-poll", s.expireOnPoll},
      {"expire-status", s.expireStatus},
      {"credential", s.credential},
      {"machine-record-id", s.machineRecordId},
      {"local-user-password", s.localUserPassword},
      {"influx-token", s.influxToken},
      {"influx-url", s.influxUrl},
      {"influx-org", s.influxOrg},
      {"influx-bucket", s.influxBucket},
      {"meshcentral", s.meshcentral},
      {"mesh-server-url", s.meshServerUrl},
      {"mesh-id", s.meshId},
      {"machine-name", s.machineName},
      {"range", s.range},
      {"content-disposition", s.contentDisposition},
      {"redirect", s.redirect},
      {"redirect-host", s.redirectHost},
      {"rate", s.rate},
      {"faults", faults},
  };
}

}  // namespace kdr::mock

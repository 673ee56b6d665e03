#include "internal/check/report.h"

#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base/text.h"

namespace kdr::check {
namespace {

const char* statusName(Status s) {
  switch (s) {
    case Status::Ok: return "ok";
    case Status::WouldChange: return "would change";
    case Status::NotChecked: return "not checked";
    case Status::Failed: return "error";
  }
  return "?";
}

std::size_t count(const Report& r, Status s) {
  std::size_t n = 0;
  for (const auto& step : r.steps) n += step.status == s;
  return n;
}

// Every line of `text`, escaped, after `prefix`.
std::string indented(std::string_view text, std::string_view prefix) {
  std::string out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    out += fmt::format("{}{}\n", prefix, escapeControls(text.substr(0, nl)));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// nlohmann's JSON escapes C0 only: DEL and C1 (U+0080-U+009F, CSI among them) are written as
// \u escapes too, for whoever shows the document on a terminal. Its output is valid UTF-8,
// so a 0xC2 byte always starts a character, and DEL stands only inside a string.
std::string escapeDelAndC1(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (std::size_t i = 0; i < json.size(); ++i) {
    auto c = static_cast<unsigned char>(json[i]);
    auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
    if (c == 0x7F) {
      out += "\\u007f";
    } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += json[i];
    }
  }
  return out;
}

}  // namespace

// Whatever came from the machine (paths' content, names, a command's output) is escaped: a
// file the kiosk account wrote must not clear the operator's screen or fake a line.
void printText(const Report& r, std::ostream& out) {
  out << fmt::format("kdr-install v{} check on {}: what a run would change (nothing is changed now)\n",
                     r.version, escapeControls(r.host));
  for (const auto& step : r.steps) {
    std::vector<std::string> whats;
    for (const auto& c : step.changes) whats.push_back(escapeControls(c.what));
    const std::string label = escapeControls(step.label);
    switch (step.status) {
      case Status::Ok: out << label << ": ok\n"; break;
      case Status::WouldChange: out << label << ": would change: " << join(whats, "; ") << "\n"; break;
      case Status::NotChecked: out << label << ": not checked: " << escapeControls(step.note) << "\n"; break;
      case Status::Failed: {
        // A command's output may follow on further lines: indented under the step.
        std::string_view note = step.note;
        auto nl = note.find('\n');
        out << label << ": error: " << escapeControls(note.substr(0, nl)) << "\n";
        if (nl != std::string_view::npos) out << indented(note.substr(nl + 1), "    ");
        break;
      }
    }
    for (const auto& c : step.changes) {
      if (!c.diff.empty()) out << indented(c.diff, "    ");
    }
  }

  std::size_t drift = count(r, Status::WouldChange), failed = count(r, Status::Failed),
              skipped = count(r, Status::NotChecked);
  if (drift == 0 && failed == 0) {
    out << fmt::format("Summary: all {} steps ok; nothing would change.\n", r.steps.size() - skipped);
  } else {
    out << fmt::format("Summary: {} of {} steps would change this machine", drift, r.steps.size());
    if (failed) out << fmt::format(", {} could not be checked", failed);
    out << "; nothing was changed. Running kdr-install again makes these changes.\n";
  }
  if (skipped) out << fmt::format("{} steps were not checked: they need the machine credentials.\n", skipped);
}

std::string toJson(const Report& r) {
  nlohmann::ordered_json steps = nlohmann::ordered_json::array();
  for (const auto& step : r.steps) {
    nlohmann::ordered_json changes = nlohmann::ordered_json::array();
    for (const auto& c : step.changes) {
      nlohmann::ordered_json change{{"change", c.what}};
      if (!c.diff.empty()) change["diff"] = c.diff;
      changes.push_back(change);
    }
    nlohmann::ordered_json s{{"label", step.label}, {"status", statusName(step.status)}, {"changes", changes}};
    if (!step.note.empty()) s["note"] = step.note;
    steps.push_back(s);
  }
  nlohmann::ordered_json doc{
      {"version", r.version},
      {"host", r.host},
      {"exit_status", r.exitStatus()},
      {"summary",
       {{"steps", r.steps.size()},
        {"ok", count(r, Status::Ok)},
        {"would_change", count(r, Status::WouldChange)},
        {"not_checked", count(r, Status::NotChecked)},
        {"errors", count(r, Status::Failed)}}},
      {"steps", steps},
  };
  // Invalid UTF-8 in a file's content must not make the report fail.
  return escapeDelAndC1(doc.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) + "\n";
}

}  // namespace kdr::check

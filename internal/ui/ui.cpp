#include "internal/ui/ui.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "common/base/text.h"
#include "internal/ui/fdreader.h"

namespace kdr::ui {
namespace {

Tee& tee() {
  static Tee t;
  return t;
}

}  // namespace

void setTee(Tee t) { tee() = std::move(t); }

void Step::close(const char* word) {
  if (done_) return;
  done_ = true;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_);
  std::string text = fmt::format("{} ({:.1f}s)\n", word, elapsed.count());
  if (u_->stepBroken_) text = "\u2026 " + text;
  u_->stepOpen_ = u_->stepBroken_ = false;
  u_->waitWhat_.clear();
  u_->write(text);
  if (!u_->held_.empty()) u_->write(std::exchange(u_->held_, {}));
}

void Step::Done() { close("done"); }
void Step::Fail() { close("failed"); }

ui::Step UI::Step(const std::string& msg) {
  write("\u2192 " + msg + "\u2026 ");
  stepOpen_ = true;
  stepBroken_ = false;
  return ui::Step(*this);
}

void UI::Wait(const std::string& what, std::chrono::steady_clock::duration waited, bool over) {
  using std::chrono::duration_cast;
  using std::chrono::minutes;
  using std::chrono::seconds;
  std::string line;
  if (over) {
    if (waitWhat_.empty()) return;
    line = fmt::format("waited {} for {}", durationText(duration_cast<seconds>(waited)), what);
    waitWhat_.clear();
  } else if (what != waitWhat_) {
    line = fmt::format("waiting for {}\u2026", what);
    waitWhat_ = what;
    waitMinutes_ = duration_cast<minutes>(waited).count();
  } else if (long m = duration_cast<minutes>(waited).count(); m > waitMinutes_) {
    line = fmt::format("still waiting for {}, {} so far\u2026", what, durationText(minutes(m)));
    waitMinutes_ = m;
  } else {
    return;
  }
  if (stepOpen_ && !stepBroken_) {
    write("\n");
    stepBroken_ = true;
  }
  write("  " + line + "\n");
}

void UI::write(const std::string& text) {
  out_ << text;
  out_.flush();
  out_.clear();  // write errors are ignored
  if (tee()) tee()(text);
}

Result<std::string> UI::ReadLine(const std::string& prompt) {
  write(prompt);
  std::string line;
  std::getline(in_, line);
  if (in_.bad()) {
    in_.clear();
    auto* reader = dynamic_cast<FdReader*>(in_.rdbuf());
    if (reader && reader->error()) {
      return fail(Error::New("read standard input: " +
                             std::error_code(reader->error(), std::generic_category()).message()));
    }
    return fail(Error::New("read error on standard input"));
  }
  return std::string(trimSpace(line));
}

Result<bool> UI::Confirm(const std::string& question) {
  auto line = ReadLine(question + " [y/N]: ");
  if (!line) return fail(line.error());
  std::string a = *line;
  std::transform(a.begin(), a.end(), a.begin(), [](unsigned char c) { return std::tolower(c); });
  return a == "y" || a == "yes";
}

}  // namespace kdr::ui

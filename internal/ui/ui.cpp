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
  u_->write(fmt::format("{} ({:.1f}s)\n", word, elapsed.count()));
  u_->stepOpen_ = false;
  if (!u_->held_.empty()) u_->write(std::exchange(u_->held_, {}));
}

void Step::Done() { close("done"); }
void Step::Fail() { close("failed"); }

ui::Step UI::Step(const std::string& msg) {
  write("\u2192 " + msg + "\u2026 ");
  stepOpen_ = true;
  return ui::Step(*this);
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

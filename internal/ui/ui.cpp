#include "internal/ui/ui.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/base/text.h"
#include "internal/ui/fdreader.h"

namespace kdr::ui {
namespace {

// Erases from the cursor to the end of the line; every terminal but a "dumb" one knows it.
constexpr std::string_view kEraseLine = "\x1b[K";

Tee& tee() {
  static Tee t;
  return t;
}

// Columns `s` takes: one per character. The console's own texts hold no wide characters,
// and text from elsewhere reaches it escaped.
std::size_t columnsOf(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The longest start of `s` that takes at most `n` columns.
std::string_view cutTo(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] & 0xC0) != 0x80 && seen++ == n) return s.substr(0, i);
  }
  return s;
}

}  // namespace

void setTee(Tee t) { tee() = std::move(t); }

bool consoleIsTerminal() {
  const char* term = std::getenv("TERM");
  return isatty(STDOUT_FILENO) == 1 && isatty(STDERR_FILENO) == 1 && !(term && std::strcmp(term, "dumb") == 0);
}

int terminalColumns(int fd) {
  struct winsize size {};
  if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) return 80;
  return size.ws_col;
}

void Step::close(const char* word) {
  if (done_) return;
  done_ = true;
  auto elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_);
  std::string text = fmt::format("{} ({:.1f}s)\n", word, elapsed.count());
  // A step broken for a wait's lines closes on a line of its own; on a terminal only the run
  // log had those lines.
  std::string resumed = u_->stepBroken_ ? "\u2026 " + text : text;
  u_->show(u_->stepBroken_ && !u_->terminal() ? resumed : text);
  u_->log(resumed);
  u_->stepOpen_ = u_->stepBroken_ = false;
  u_->waitWhat_.clear();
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
  if (terminal()) {
    if (over) {
      eraseStatus();
    } else {
      // The time first: a narrow terminal cuts the end.
      Status(fmt::format("waiting {} for {}\u2026", readableDuration(waited), what));
    }
  }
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
  std::string text;
  if (stepOpen_ && !stepBroken_) {
    text = "\n";
    stepBroken_ = true;
  }
  text += "  " + line + "\n";
  // On a terminal the status above shows the wait; its lines go to the run log alone.
  if (terminal()) {
    log(text);
  } else {
    write(text);
  }
}

void UI::WriteClosing() {
  for (const auto& line : std::exchange(closing_, {})) write(line);
}

void UI::write(const std::string& text) {
  show(text);
  log(text);
}

void UI::show(const std::string& text) {
  eraseStatus();
  out_ << text;
  out_.flush();
  out_.clear();  // write errors are ignored
  auto nl = text.rfind('\n');
  line_ = nl == std::string::npos ? line_ + text : text.substr(nl + 1);
}

void UI::log(const std::string& text) {
  if (tee()) tee()(text);
}

void UI::Status(std::string_view text) {
  if (!columns_) return;
  // The last column stays free: a line that fills it would wrap, and the carriage return
  // would then reach only its second row.
  std::size_t used = columnsOf(line_) + 1;
  std::size_t width = static_cast<std::size_t>(std::max(columns_(), 1));
  std::string_view shown = used < width ? cutTo(text, width - used) : std::string_view();
  if (shown.empty()) return eraseStatus();
  out_ << '\r' << line_ << shown << kEraseLine;
  out_.flush();
  out_.clear();
  statusShown_ = true;
}

void UI::eraseStatus() {
  if (!statusShown_) return;
  statusShown_ = false;
  out_ << '\r' << line_ << kEraseLine;
  out_.flush();
  out_.clear();
}

bool UI::Sleep(Context& ctx, std::chrono::steady_clock::duration d, std::string_view what,
               std::chrono::steady_clock::time_point since) {
  using namespace std::chrono;
  if (!terminal()) return ctx.sleepFor(d);
  const auto end = steady_clock::now() + d;
  for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
    auto waited = duration_cast<seconds>(now - since);
    Status(fmt::format("{}\u2026 {} so far", what, readableDuration(waited)));
    // Woken when the count of seconds shown goes up.
    auto next = since + waited + seconds(1);
    if (!ctx.sleepFor(std::min(end, next) - now)) return false;
  }
  return !ctx.cancelled();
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

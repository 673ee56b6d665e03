/*
 * Turns raw bytes, durations and lists into text for messages, and fetches random bytes from the
 * kernel. quote and escapeControls share one loop, escapeRunes, which decodes a character at a
 * time with decodeRune and asks a callback for its escape. Of the two duration formats,
 * durationText keeps the fraction down to nanoseconds and readableDuration drops it. Nothing here
 * holds state between calls.
 */
#include "common/base/text.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <stdexcept>

#include <fmt/format.h>

namespace kdr {
// The caller must make sure i < s.size(), as the lead byte is read before the length check. r is
// overwritten on the way and means nothing when 0 is returned. For C3 BC the lead byte gives n = 2
// and r = 3, and the next byte makes it 3 << 6 | 0x3C = 0xFC.
std::size_t decodeRune(std::string_view s, std::size_t i, char32_t& r) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  char32_t min;
  if (c < 0x80) {
    r = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(k) & 0x3F);
  }
  // min is the smallest value that needs n bytes, which catches overlong forms: C0 80 decodes to
  // 0, below 0x80, and is refused.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

namespace {

// Printable as Go's unicode.IsPrint sees it, for the characters an installer meets:
// letters, marks, symbols and punctuation print; controls, format characters, private use
// and every space but U+0020 do not.
bool printable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  // The last two code points of each plane, such as U+FFFE and U+1FFFF, are noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r >= 0xE0000) return false;
  return true;
}

// `s` with each character replaced by what `escape` returns for it, or kept when that is
// empty; a byte that is not part of valid UTF-8 becomes \xNN.
template <class Escape>
std::string escapeRunes(std::string_view s, Escape escape) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t r;
    std::size_t n = decodeRune(s, i, r);
    if (n == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      // Skipping one byte lets decoding resume at the next, so a bad byte does not swallow valid
      // text after it.
      ++i;
      continue;
    }
    std::string escaped = escape(r);
    if (escaped.empty()) {
      out.append(s.substr(i, n));
    } else {
      out += escaped;
    }
    i += n;
  }
  return out;
}

std::string controlEscape(char32_t r) {
  if (r < ' ' || r == 0x7F) return fmt::format("\\x{:02x}", static_cast<unsigned>(r));
  return {};
}

}  // namespace

std::string quote(std::string_view s) {
  return "\"" + escapeRunes(s, [](char32_t r) -> std::string {
    // These two are printable, so they must be caught before the next test keeps them as they are.
    if (r == '"' || r == '\\') return std::string{'\\', static_cast<char>(r)};
    if (printable(r)) return {};
    switch (r) {
      case '\a': return "\\a";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
      case '\v': return "\\v";
    }
    if (r < ' ' || r == 0x7F) return controlEscape(r);
    if (r < 0x10000) return fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    return fmt::format("\\U{:08x}", static_cast<unsigned>(r));
  }) + "\"";
}

std::string escapeControls(std::string_view s) {
  return escapeRunes(s, [](char32_t r) -> std::string {
    if (r >= 0x80 && r <= 0x9F) return fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    return controlEscape(r);
  });
}

namespace {

// Writes v / 10^prec with the fraction's trailing zeros (and a bare point) removed.
std::string fraction(std::uint64_t v, int prec) {
  std::uint64_t scale = 1;
  for (int k = 0; k < prec; ++k) scale *= 10;
  std::string out = fmt::format("{}", v / scale);
  std::uint64_t frac = v % scale;
  if (frac != 0) {
    // Padding to prec digits keeps leading zeros: v = 1050 with prec 3 leaves 50, padded to 050
    // and trimmed to 05, giving 1.05.
    std::string digits = fmt::format("{:0{}}", frac, prec);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

}  // namespace

std::string durationText(std::chrono::nanoseconds d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  // Negating as unsigned also works for the smallest int64, whose magnitude does not fit in a
  // signed one.
  std::uint64_t u = ns < 0 ? 0 - static_cast<std::uint64_t>(ns) : static_cast<std::uint64_t>(ns);
  if (u < 1000) return sign + fmt::format("{}ns", u);
  if (u < 1000000) return sign + fraction(u, 3) + "µs";
  if (u < 1000000000) return sign + fraction(u, 6) + "ms";
  // 3723.5 s splits into 3.5 s and 62 minutes, and those into 1 h and 2 min, giving 1h2m3.5s.
  std::uint64_t secNs = u % 60000000000ULL;
  std::uint64_t mins = u / 60000000000ULL;
  std::string out = fraction(secNs, 9) + "s";
  if (mins > 0) {
    std::uint64_t hours = mins / 60;
    out = fmt::format("{}m", mins % 60) + out;
    if (hours > 0) out = fmt::format("{}h", hours) + out;
  }
  return sign + out;
}

std::string readableDuration(std::chrono::nanoseconds d) {
  std::int64_t s = std::max<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count(), 0);
  if (s < 60) return fmt::format("{} s", s);
  if (s < 3600) return fmt::format("{} min {} s", s / 60, s % 60);
  return fmt::format("{} h {} min", s / 3600, s % 3600 / 60);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string joinWithAnd(const std::vector<std::string>& parts) {
  // Handles the empty list too, for which end() - 1 and back() would be undefined.
  if (parts.size() < 2) return join(parts, "");
  std::vector<std::string> head(parts.begin(), parts.end() - 1);
  return join(head, ", ") + " and " + parts.back();
}

std::string_view trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\v\f\r";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return s.substr(b, e - b + 1);
}

std::string randomBytes(std::size_t n) {
  std::string out(n, '\0');
  std::size_t got = 0;
  // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
  // on until n have arrived.
  while (got < n) {
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("getrandom failed");
    }
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace kdr

/*
 * Turns the argument list into an Options value holding the listeners, the paths and the mock's
 * settings. parseCommandLine walks the arguments once, reads each option as a name and a value,
 * and stops at the first error. Listen options go through parseListen and pile up in order; a name
 * it doesn't handle itself goes to applySetting, which decides whether it is a setting.
 */
#include "tools/mock-backend/options.h"

#include <charconv>

#include "common/base/text.h"

namespace kdr::mock {

const char* const usageText =
    "usage: kdr-mock-backend [--listen ADDR:PORT]... [--tls-listen ADDR:PORT]...\n"
    "                        [--cert FILE --key FILE] [--files DIR] [--repo DIR] [--port-file FILE]\n"
    "                        [--SETTING VALUE]...\n"
    "A stand-in backend for tests; see tools/mock-backend/README.md for the settings.\n";

Result<ListenSpec> parseListen(const std::string& text, bool tls) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0) return fail(errorf("listen address {}: want ADDR:PORT", quote(text)));
  std::string address = text.substr(0, colon);
  // The brackets go because ListenSpec holds a bare address: "[::1]:0" gives "::1" and port 0.
  // Whether it is a real IP address isn't checked until startServer.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  std::string_view port = std::string_view(text).substr(colon + 1);
  unsigned n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n > 65535) {
    return fail(errorf("listen address {}: bad port", quote(text)));
  }
  return ListenSpec{address, static_cast<std::uint16_t>(n), tls};
}

Result<Options> parseCommandLine(const std::vector<std::string>& args) {
  Options opts;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") {
      opts.help = true;
      continue;
    }
    if (!arg.starts_with("--") || arg.size() == 2) return fail(errorf("unexpected argument {}", quote(arg)));
    std::string name = arg.substr(2), value;
    // The first '=' splits, so "--fault=/a=503" keeps "/a=503" as its value. Without one, the next
    // argument is the value even if it starts with "--".
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return fail(errorf("--{} needs a value", name));
    }

    if (name == "listen" || name == "tls-listen") {
      auto spec = parseListen(value, name == "tls-listen");
      if (!spec) return fail(spec.error());
      opts.server.listeners.push_back(*spec);
    } else if (name == "cert") {
      opts.server.certFile = value;
    } else if (name == "key") {
      opts.server.keyFile = value;
    } else if (name == "files") {
      opts.filesDir = value;
    } else if (name == "repo") {
      opts.repoDir = value;
    } else if (name == "port-file") {
      opts.portFile = value;
    } else if (Error err = applySetting(opts.settings, name, value)) {
      return fail(err);
    }
  }
  // Port 0 lets the system pick a free port, which startServer reports in its line.
  if (opts.server.listeners.empty()) opts.server.listeners.push_back({"127.0.0.1", 0, false});
  return opts;
}

}  // namespace kdr::mock

/*
 * Runs the mock backend as a child process and sends it single HTTP or HTTPS requests.
 * MockBackend::Start forks, then reads the child's standard output through a pipe until the
 * expected number of "listening on" lines has come, and parses them into the listeners whose ports
 * the tests use. From then on the object owns the child, and its destructor stops and reaps it.
 * call is independent of that object: it needs only a port, opens a connection of its own and
 * hands it to exchange, plain or wrapped in TLS.
 */
#include "tools/mock-backend/launcher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#ifndef KDR_MOCK_BACKEND_PATH
#define KDR_MOCK_BACKEND_PATH "kdr-mock-backend"
#endif

namespace kdr::mock {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

// How many "listening on" lines the mock will print for `args`.
std::size_t listenerCount(const std::vector<std::string>& args) {
  // Both "--listen X" and "--listen=X" count, once per listener. Without such a flag one line is
  // still expected, so Start waits for it instead of returning with no listener.
  std::size_t n = 0;
  for (const auto& a : args) {
    if (a == "--listen" || a == "--tls-listen" || a.starts_with("--listen=") || a.starts_with("--tls-listen=")) ++n;
  }
  return std::max<std::size_t>(n, 1);
}

Result<Listening> parseLine(const std::string& line) {
  constexpr std::string_view prefix = "listening on ";
  if (!line.starts_with(prefix)) return fail(errorf("unexpected line from the mock: {}", line));
  std::string rest = line.substr(prefix.size());
  Listening l;
  if (rest.ends_with(" (https)")) {
    l.tls = true;
    rest.resize(rest.size() - 8);
  }
  // The last colon, because an address such as "[::1]" has colons of its own.
  auto colon = rest.rfind(':');
  if (colon == std::string::npos) return fail(errorf("unexpected line from the mock: {}", line));
  l.address = rest.substr(0, colon);
  l.port = static_cast<std::uint16_t>(std::atoi(rest.c_str() + colon + 1));
  return l;
}

// Reads lines from `fd` until `count` arrived, the child closed its output, or 20 s passed.
Result<std::vector<std::string>> readLines(int fd, std::size_t count) {
  std::vector<std::string> lines;
  // A read can end in the middle of a line; the unfinished tail waits here for the next one.
  std::string pending;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (lines.size() < count) {
    // Worked out anew each round, so a poll that wakes early cannot stretch the total beyond the
    // deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(Error::New("the mock did not report its listeners within 20s"));
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that the write end is closed, as happens when the child exits or its execv fails.
    if (n <= 0) return fail(Error::New("the mock exited before it listened (see its standard error)"));
    pending.append(buf, n);
    for (auto nl = pending.find('\n'); nl != std::string::npos; nl = pending.find('\n')) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
    }
  }
  return lines;
}

// Written once for both stream types: call passes a bare socket for HTTP and an SSL stream, after
// its handshake, for HTTPS.
template <class Stream>
Result<Answer> exchange(Stream& stream, const Call& c, const std::string& host) {
  http::request<http::string_body> req{http::string_to_verb(c.method), c.target, 11};
  req.set(http::field::host, host);
  // insert keeps repeated names as separate fields, where set would replace the earlier one.
  for (const auto& [name, value] : c.headers) req.insert(name, value);
  // A POST without a body still gets its "Content-Length: 0" from prepare_payload.
  if (!c.body.empty() || c.method == "POST") {
    req.body() = c.body;
    req.prepare_payload();
  }
  boost::system::error_code ec;
  http::write(stream, req, ec);
  if (ec) return fail(errorf("writing request: {}", ec.message()));
  boost::beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Lifts Beast's default limit on body size, which would make a large download fail.
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // An answer to HEAD may announce a length but carries no body; without skip the parser would
  // wait for those bytes.
  if (c.method == "HEAD") parser.skip(true);
  http::read(stream, buffer, parser, ec);
  if (ec) return fail(errorf("reading answer: {}", ec.message()));
  Answer a;
  a.status = static_cast<int>(parser.get().result_int());
  for (const auto& field : parser.get()) {
    std::string name(field.name_string());
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
    // When a header name is repeated, the last value wins.
    a.headers[name] = std::string(field.value());
  }
  a.body = parser.get().body();
  return a;
}

}  // namespace

std::string executablePath() { return KDR_MOCK_BACKEND_PATH; }

std::string Listening::url() const { return fmt::format("{}://{}:{}", tls ? "https" : "http", address, port); }

// The name must already be in lower case, as exchange stores it. An absent header and an empty one
// both give "".
std::string Answer::header(const std::string& lowerName) const {
  auto it = headers.find(lowerName);
  return it == headers.end() ? std::string() : it->second;
}

Result<std::unique_ptr<MockBackend>> MockBackend::Start(const std::vector<std::string>& args) {
  std::string path = executablePath();
  std::vector<char*> argv;
  argv.push_back(path.data());
  // execv wants pointers to mutable characters, so argv points into this copy and into `path`.
  // Both have to stay alive and unchanged until the fork.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2];
  // With O_CLOEXEC both pipe ends close in the child at execv, and only the duplicate on its
  // standard output stays open. That lets the parent see end of file when the child dies.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(errorf("pipe: {}", std::strerror(errno)));
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return fail(errorf("fork: {}", std::strerror(errno)));
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after the prctl call. If the parent was gone
    // before it, the parent id has changed and the child leaves by itself.
    if (::getppid() != parent) ::_exit(127);
    ::dup2(out[1], STDOUT_FILENO);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The object takes the pid before anything else can fail, so each error return below stops and
  // reaps the child through the destructor.
  std::unique_ptr<MockBackend> mock(new MockBackend);
  mock->pid_ = pid;
  auto lines = readLines(out[0], listenerCount(args));
  ::close(out[0]);
  if (!lines) return fail(lines.error());
  for (const auto& line : *lines) {
    auto l = parseLine(line);
    if (!l) return fail(l.error());
    mock->listeners_.push_back(*l);
  }
  return mock;
}

MockBackend::~MockBackend() {
  // kill with -1, the value of pid_ before a child exists, would signal every process this user
  // may signal.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Waiting blocks until the child has ended, so it leaves no zombie and no longer uses its files.
  int status = 0;
  ::waitpid(pid_, &status, 0);
}

Result<Answer> call(std::uint16_t port, const Call& c) {
  std::string host = c.host.empty() ? fmt::format("127.0.0.1:{}", port) : c.host;
  net::io_context ioc;
  tcp::socket socket(ioc);
  boost::system::error_code ec;
  socket.connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), port), ec);
  if (ec) return fail(errorf("connecting to 127.0.0.1:{}: {}", port, ec.message()));
  if (c.caFile.empty()) return exchange(socket, c, host);

  ssl::context ctx(ssl::context::tls_client);
  ctx.load_verify_file(c.caFile, ec);
  if (ec) return fail(errorf("loading {}: {}", c.caFile, ec.message()));
  ctx.set_verify_mode(ssl::verify_peer);
  // Certificates name hosts without ports: "backend.test:8443" is checked as "backend.test".
  std::string name = host.substr(0, host.rfind(':') == std::string::npos ? host.size() : host.rfind(':'));
  ssl::stream<tcp::socket> stream(std::move(socket), ctx);
  ::SSL_set_tlsext_host_name(stream.native_handle(), name.c_str());
  // Has to be in place before the handshake, which then fails when the chain does not lead to
  // caFile or the certificate lacks this name.
  stream.set_verify_callback(ssl::host_name_verification(name));
  stream.handshake(ssl::stream_base::client, ec);
  if (ec) return fail(errorf("TLS handshake with {}: {}", name, ec.message()));
  return exchange(stream, c, host);
}

Result<std::unique_ptr<MockBackend>> startServing(const std::string& filesDir, std::vector<std::string> extra) {
  // Port 0 lets the kernel choose a free port, so tests can run side by side; the real number
  // comes back through the printed line.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--files", filesDir};
  args.insert(args.end(), extra.begin(), extra.end());
  return MockBackend::Start(args);
}

Result<std::unique_ptr<MockBackend>> startOverTLS(const std::string& certDir, std::vector<std::string> extra) {
  std::vector<std::string> args = {"--tls-listen", "127.0.0.1:0", "--cert", certDir + "/server.pem",
                                   "--key", certDir + "/server.key"};
  args.insert(args.end(), extra.begin(), extra.end());
  return MockBackend::Start(args);
}

// The call sets no caFile, so the first listener must speak plain HTTP. A failed call yields its
// error text, which can go straight into a test message.
std::string requestLog(const MockBackend& b) {
  auto a = call(b.port(), {.target = "/admin/requests"});
  return a ? a->body : a.error().message();
}

}  // namespace kdr::mock

// Test support: throwaway directories, a test CA with a server certificate made by the
// openssl command, and nginx run in the foreground from a generated configuration on
// 127.0.0.1. Nothing outside the temporary directory is written.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

// Hands each test real certificates and a running nginx below a directory the caller supplies,
// such as a TempDir. makeCertificates drives openssl through run, which waits for every command;
// Nginx uses the same spawn but keeps the pid, so that its destructor can stop the server.
// Certificates that httpBlock names must exist before Nginx is constructed, and the directory must
// outlive it. A command that fails, or a port that never answers, surfaces as std::runtime_error
// naming the command, log or port.
extern char** environ;

namespace kdr::http::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kdr-net-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, which
    // afterwards holds the real name.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened reads as an empty string, just like an empty file.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A port on 127.0.0.1 that was free a moment ago.
inline std::uint16_t freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  // sin_port stays 0 from the initialisation, which lets the kernel pick the port at bind;
  // getsockname then reads it back.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The port comes in network byte order: bytes 0x1F 0x90 become 8080.
  return ntohs(addr.sin_port);
}

// Starts argv[0] (looked up in PATH) with output appended to `log`; returns its pid.
inline pid_t spawn(const std::vector<std::string>& argv, const std::string& log) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open above, since it copies descriptor 1 once that is the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp returns the error number itself, so only 0 means a started child.
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

inline void run(const std::vector<std::string>& argv, const std::string& log) {
  pid_t pid = spawn(argv, log);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Death by a signal counts as failure too; the exit status means something only after a normal
  // exit.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(fmt::format("{} failed; see {}", argv[0], log));
  }
}

struct Certificates {
  std::string caFile;    // the test CA, PEM
  std::string certFile;  // server certificate for the name "localhost" only
  std::string keyFile;
};

// A throwaway CA and a server certificate it signed, valid for "localhost" (not for 127.0.0.1,
// so that the address serves as a wrong host name).
inline Certificates makeCertificates(const std::string& dir) {
  Certificates c{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
  std::string log = dir + "/openssl.log";
  // Only the signing step reads this: openssl x509 -req takes the extensions from its -extfile.
  writeFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
  // -nodes leaves the key unencrypted, so no command stops to ask for a passphrase.
  run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
       "-keyout", dir + "/ca.key", "-out", c.caFile, "-days", "2", "-subj", "/CN=kdr test CA",
       "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign"},
      log);
  run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
       c.keyFile, "-out", dir + "/server.csr", "-subj", "/CN=localhost"},
      log);
  // Comes last because it reads the CA pair and the request made by the two commands before.
  run({"openssl", "x509", "-req", "-in", dir + "/server.csr", "-CA", c.caFile, "-CAkey", dir + "/ca.key",
       "-CAcreateserial", "-out", c.certFile, "-days", "2", "-extfile", dir + "/ext.cnf"},
      log);
  return c;
}

// nginx in the foreground with `httpBlock` inside its http { } section; every path it
// uses lies under `prefix`. `ports` are waited for before the constructor returns.
class Nginx {
 public:
  Nginx(const std::string& prefix, const std::string& httpBlock, const std::vector<std::uint16_t>& ports)
      : prefix_(prefix) {
    // nginx creates the last level of its temp paths but not their parent.
    std::filesystem::create_directories(prefix + "/tmp");
    // Doubled braces come out single, while httpBlock is inserted as an argument and keeps its own
    // braces unescaped. Started as root, workers stay root; an unprivileged worker could not enter
    // a mode 0700 directory like TempDir's.
    std::string conf = fmt::format(R"(worker_processes 1;
{user}
pid {p}/nginx.pid;
lock_file {p}/nginx.lock;
error_log {p}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  client_body_temp_path {p}/tmp/body;
  proxy_temp_path {p}/tmp/proxy;
  fastcgi_temp_path {p}/tmp/fastcgi;
  uwsgi_temp_path {p}/tmp/uwsgi;
  scgi_temp_path {p}/tmp/scgi;
  default_type application/octet-stream;
  sendfile on;
{body}
}}
)",
                                   fmt::arg("p", prefix), fmt::arg("body", httpBlock),
                                   fmt::arg("user", ::geteuid() == 0 ? "user root root;" : ""));
    writeFile(prefix + "/nginx.conf", conf);
    std::string program = std::filesystem::exists("/usr/sbin/nginx") ? "/usr/sbin/nginx" : "nginx";
    // With the daemon off, the spawned pid remains the nginx master, which waitForPort and the
    // destructor rely on.
    pid_ = spawn({program, "-p", prefix, "-c", prefix + "/nginx.conf", "-g", "daemon off;"}, prefix + "/nginx.log");
    for (std::uint16_t port : ports) waitForPort(port);
  }
  ~Nginx() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

 private:
  void waitForPort(std::uint16_t port) {
    // Each port gets its own ten seconds, so three ports may take up to thirty.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_port = htons(port);
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      ::close(fd);
      if (ok) return;
      int status = 0;
      // Notices an early exit, for instance over a bad configuration, without waiting out the
      // deadline.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        throw std::runtime_error("nginx exited; see " + prefix_ + "/nginx.log");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    throw std::runtime_error(fmt::format("nginx did not listen on port {}", port));
  }

  std::string prefix_;
  pid_t pid_ = -1;
};

}  // namespace kdr::http::testing

// Test support: a server on 127.0.0.1 that misbehaves on purpose, one mode at a time, to
// show that the HTTP layer and the download client neither hang, nor grow without bound,
// nor accept a spliced, short or downgraded answer. Built on the scripted TestServer, so
// every connection is bounded in time by its socket time-outs.
#pragma once

#include <atomic>
#include <mutex>
#include <random>
#include <string>

#include <fmt/format.h>

#include "tests/support/scripted_server.h"

namespace kdr::hostile {

using http::testing::ServerConn;

// The file the download modes serve, and an older version of it.
inline const std::string kNewFile = "NEW-AGENT-v2-0123456789-END";
inline const std::string kOldFile = "OLD-AGENT-v1-0123456789-END";
inline const std::string kNewTag = "\"v2\"";
inline const std::string kOldTag = "\"v1\"";

enum class Mode {
  Silent,                 // reads the request, then never answers
  EndlessChunkExtension,  // a chunk header whose extension never ends
  EndlessTrailer,         // after the last chunk, trailer fields without end
  HugeBody,               // a 200 whose body never ends
  Short206,               // breaks off, then answers the range with a piece that ends early
  WholeToRange,           // breaks off, then answers the range with the whole file
  ChangedBetween,         // breaks off in the old version, then serves the new one
  StaticFile,             // the new file; ranges honoured, If-Range ignored, 416 as due
  TlsCut,                 // a body delimited by the connection, cut without close_notify
  TlsClose,               // the same, ended properly with close_notify
  RedirectToHttp,         // a redirect to plain http on another machine
};

class HostileServer {
 public:
  explicit HostileServer(Mode mode, const std::string& certFile = "", const std::string& keyFile = "")
      : mode_(mode), server_([this](ServerConn& c) { serve(c); }, certFile, keyFile) {}

  std::string url(std::string_view path) const { return server_.url(path); }
  std::vector<http::testing::ServerRequest> requests() const { return server_.requests(); }

 private:
  static constexpr std::string_view kPollAnswer = R"({"status":"pending","pin":"123456","next_poll_seconds":5})";

  void serve(ServerConn& c) {
    int n = ++count_;
    std::string range = c.request.headers.get("Range");
    switch (mode_) {
      case Mode::Silent:
        return c.waitForClose();
      case Mode::EndlessChunkExtension:
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;name=");
        return endless(c, std::string(16 * 1024, 'x'));
      case Mode::EndlessTrailer:
        c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n");
        return endless(c, "X-Padding: " + std::string(1000, 'x') + "\r\n");
      case Mode::HugeBody:
        c.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000000000\r\n\r\n"
                "{\"status\":\"pending\",\"pin\":\"");
        return endless(c, std::string(64 * 1024, '1'));
      case Mode::Short206:
        if (n == 1) return breakOff(c, kNewFile, kNewTag, 9);
        if (range.empty()) return whole(c, kNewFile, kNewTag);
        c.respond(206, kNewFile.substr(9, 3),
                  {"ETag: " + kNewTag, fmt::format("Content-Range: bytes 9-11/{}", kNewFile.size())});
        return;
      case Mode::WholeToRange:
        if (n == 1) return breakOff(c, kNewFile, kNewTag, 9);
        return whole(c, kNewFile, kNewTag);
      case Mode::ChangedBetween:
        if (n == 1) return breakOff(c, kOldFile, kOldTag, 13);
        return ranged(c, kNewFile, kNewTag);
      case Mode::StaticFile:
        return ranged(c, kNewFile, kNewTag);
      case Mode::TlsCut:
      case Mode::TlsClose:
        c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n{}",
                            kPollAnswer));
        return c.close(mode_ == Mode::TlsClose);
      case Mode::RedirectToHttp:
        c.respond(302, "", {"Location: http://192.0.2.10" + c.request.target});
        return;
    }
  }

  // Writes `piece` until the client gives up (or the socket's send time-out passes).
  static void endless(ServerConn& c, const std::string& piece) {
    while (c.write(piece)) {
    }
  }

  static void whole(ServerConn& c, const std::string& file, const std::string& tag) {
    c.respond(200, file, {"ETag: " + tag, "Accept-Ranges: bytes"});
  }

  // Announces the whole file, sends its first `part` bytes, then resets the connection.
  static void breakOff(ServerConn& c, const std::string& file, const std::string& tag, size_t part) {
    c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: {}\r\nAccept-Ranges: bytes\r\n\r\n",
                        file.size(), tag));
    c.write(std::string_view(file).substr(0, part));
    c.reset();
  }

  // Honours "bytes=N-" whatever If-Range says, as a careless server would.
  static void ranged(ServerConn& c, const std::string& file, const std::string& tag) {
    std::string range = c.request.headers.get("Range");
    if (!range.starts_with("bytes=")) return whole(c, file, tag);
    size_t from = std::stoul(range.substr(6));
    if (from >= file.size()) {
      c.respond(416, "", {"ETag: " + tag, fmt::format("Content-Range: bytes */{}", file.size())});
      return;
    }
    c.respond(206, std::string_view(file).substr(from),
              {"ETag: " + tag, fmt::format("Content-Range: bytes {}-{}/{}", from, file.size() - 1, file.size())});
  }

  Mode mode_;
  std::atomic<int> count_{0};
  http::testing::TestServer server_;
};

}  // namespace kdr::hostile

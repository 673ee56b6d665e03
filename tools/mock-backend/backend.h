// The mock backend's behaviour, apart from sockets: turns one request into one answer and
// keeps the enrolment state, the faults still to come and the request log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/mock-backend/query.h"
#include "tools/mock-backend/settings.h"

namespace kdr::mock {

// The parts of an HTTP request the backend looks at.
struct Request {
  std::string method;
  std::string target;  // path and query, as received
  std::string host;    // the Host header
  std::optional<std::string> authorization;
  std::string contentType;
  std::string range;
  std::string body;
  bool tls = false;
  std::uint16_t localPort = 0;  // of the listener that took the request
};

// What the connection does with an answer.
enum class Delivery {
  Send,       // the whole answer
  Stall,      // nothing at all
  StallBody,  // the head and half the body, then nothing
  Reset,      // the head and half the body, then a TCP reset
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // when `file` is empty
  std::string file;  // else bytes [offset, offset + length) of this file
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool headOnly = false;  // HEAD: the head with the body's length, no body
  int rate = 0;           // bytes a second for a file body; 0: no limit
  Delivery delivery = Delivery::Send;

  std::uint64_t bodyLength() const { return file.empty() ? body.size() : length; }
};

class Backend {
 public:
  // `repoDir`, when given, is served below /debian/ (an apt repository).
  Backend(Settings settings, std::string filesDir, std::string repoDir = {});

  // Thread-safe: connections call it concurrently.
  Reply handle(const Request& req);

 private:
  struct Machine {
    std::string status;  // pending, approved, rejected or expired
    std::string pin;
    std::string hostname;
    std::string arch;
    int intents = 0;
    int polls = 0;  // since the last intent
    bool expireNext = false;
  };

  struct Record {
    std::string method;
    std::string target;
    std::string host;
    bool auth = false;
    int status = 0;
  };

  Reply route(const Request& req, std::string_view path, const QueryParams& query);
  Reply enrolIntent(const Request& req);
  Reply enrolPoll(const QueryParams& query);
  Reply approvedAnswer(const std::string& machineId, const Machine& m);
  Reply meshAgent(const Request& req, const QueryParams& query);
  Reply package(const Request& req, const QueryParams& query);
  Reply download(const Request& req, const std::string& name);
  Reply serveFile(const Request& req, const std::string& name);
  Reply servePath(const Request& req, const std::optional<std::string>& path, const std::string& name);
  Reply admin(const Request& req, std::string_view path, const QueryParams& query);
  Reply decide(const QueryParams& query, const std::string& status);
  std::optional<Fault> takeFault(std::string_view path);
  std::string newPin();

  std::mutex mu_;
  Settings settings_;
  std::string files_;
  std::string repo_;
  std::map<std::string, Machine> machines_;
  std::vector<Record> requests_;
};

// A JSON answer.
Reply jsonReply(int status, const nlohmann::ordered_json& body);
// {"error": code, "message": message} with `status`.
Reply errorReply(int status, std::string_view code, std::string_view message);

}  // namespace kdr::mock

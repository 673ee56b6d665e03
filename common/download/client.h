// The file-download client under Fetch: one GET into a file or a directory, in a background
// task whose progress the caller polls. Bytes arrive in "<destination>.part" and are renamed
// into place when complete. Partial data is resumed only when the server confirms (If-Range
// with the ETag or Last-Modified recorded with the file) that it still has the same version; a
// file is complete without a transfer only when the server names the strong ETag recorded with
// it: in a 304 to If-None-Match, a whole answer of the file's size, or a 416 to the rest of
// partial data.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/http/http.h"

namespace kdr::download {

// Payload of the client's error for an answer outside 200-299.
struct BadStatus {
  int code = 0;
};

struct Request {
  std::string dest;  // a file path, or an existing directory ("" is the current one)
  std::string url;
  http::Headers headers;
};

// Checks the URL; a URL that cannot be parsed fails here.
kdr::Result<Request> newRequest(std::string dest, std::string url);

// One running transfer. The counters may be read from any thread while it runs.
class Transfer {
 public:
  ~Transfer();  // waits for the background task
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Bytes of the file so far, counting those of a resumed local file.
  std::int64_t bytesComplete() const { return bytes_.load(std::memory_order_relaxed); }
  // The file's total size; zero or negative while or when unknown.
  std::int64_t size() const { return size_.load(std::memory_order_relaxed); }
  // Average rate of this transfer in bytes per second (resumed bytes not counted).
  double bytesPerSecond() const;

  // Waits for completion until `deadline`; true once the transfer has ended.
  bool waitUntil(std::chrono::steady_clock::time_point deadline);
  void wait();
  // Valid once the transfer has ended.
  Error err() const;
  std::string path() const;

 private:
  friend class Client;
  friend class TransferRun;
  Transfer() = default;
  void finish(Error err, std::string path);

  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> size_{0};
  std::atomic<std::int64_t> startBytes_{0};
  std::atomic<std::int64_t> startedNs_{std::chrono::steady_clock::now().time_since_epoch().count()};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  Error err_;
  std::string path_;
  std::thread thread_;
};

class Client {
 public:
  // Body reads have no time limit of their own: Fetch's stall rule ends a silent transfer.
  Client() { options_.readTimeout = {}; }
  explicit Client(http::Options options) : options_(std::move(options)) {}

  // Starts the transfer in the background and returns at once. `ctx` must outlive it;
  // cancelling it ends the transfer with an error.
  std::unique_ptr<Transfer> start(Context& ctx, Request req) const;

 private:
  http::Options options_;
};

}  // namespace kdr::download

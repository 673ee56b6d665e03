// Fetch: downloads one URL into one file through the faults of a slow or flaky link. It
// aborts an attempt that makes no progress, retries with exponential back-off, resumes
// partial files, gives up at once on client errors, logs what it does as records, and can
// tell a live display where it stands.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "common/base/context.h"
#include "common/base/error.h"
#include "common/download/logger.h"
#include "common/download/progress.h"

namespace kdr::download {

struct Options {
  std::string URL;
  // A file path, or an existing directory the file is saved in under the name the server
  // gives; empty means the current directory.
  std::string Dest;
  // Extra request headers, such as "Authorization".
  std::map<std::string, std::vector<std::string>> Header;
  // Told where the download stands about twice a second while an attempt runs, and every
  // second of a wait before a retry, on the calling thread: for a live display. The records
  // are logged either way.
  ProgressFn ShowProgress;
  // Where log records go; nullptr means the default logger.
  download::Logger* Logger = nullptr;
  // URL text shown in log records instead of URL (to keep secrets out of logs).
  std::string LogURL;
  // Zero or negative values below take their defaults: 30 s, 5 retries, 1 s.
  std::chrono::nanoseconds StallTimeout{0};
  int MaxRetries = 0;
  std::chrono::nanoseconds Backoff{0};
};

struct Result {
  std::string Path;
  std::string Filename;
};

// Payload of the error for an HTTP status outside 200-299.
struct StatusError {
  int Code = 0;
};

// The error "server returned HTTP status <code>" carrying a StatusError.
Error statusError(int code);

// An attempt that transferred no byte within the stall time-out; compare by identity.
extern const Error errStalled;

// Blocks until the file is complete, the attempts are used up, a non-retryable error occurs
// or ctx is cancelled.
kdr::Result<Result> Fetch(Context& ctx, Options opts);

}  // namespace kdr::download

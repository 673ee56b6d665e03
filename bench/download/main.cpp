// download-bench URL DEST: one Fetch with default settings, for bench/download/run to time
// against curl. Log records go to standard error as in a non-interactive run.
#include <cstdio>

#include "common/download/fetch.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download-bench URL DEST\n");
    return 2;
  }
  kdr::Context ctx;
  kdr::download::Options opts;
  opts.URL = argv[1];
  opts.Dest = argv[2];
  auto result = kdr::download::Fetch(ctx, opts);
  if (!result) {
    std::fprintf(stderr, "download-bench: %s\n", result.error().message().c_str());
    return 1;
  }
  return 0;
}

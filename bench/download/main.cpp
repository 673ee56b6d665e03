// download-bench URL DEST: one Fetch with default settings, for bench/download/run to time
// against curl. Its progress is drawn on standard output as on a terminal 100 columns wide,
// so that the display's cost is part of the figures; log records go to standard error as in
// a run that is not on a terminal.
#include <cstdio>
#include <iostream>

#include "common/download/fetch.h"
#include "internal/ui/ui.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: download-bench URL DEST\n");
    return 2;
  }
  kdr::ui::UI console(std::cout, std::cin);
  console.setTerminal([] { return 100; });
  kdr::Context ctx;
  kdr::download::Options opts;
  opts.URL = argv[1];
  opts.Dest = argv[2];
  opts.ShowProgress = [&console](const kdr::download::Progress& p) { console.Status(progressText(p)); };
  auto step = console.Step("Downloading");
  auto result = kdr::download::Fetch(ctx, opts);
  if (!result) {
    step.Fail();
    std::fprintf(stderr, "download-bench: %s\n", result.error().message().c_str());
    return 1;
  }
  step.Done();
  return 0;
}

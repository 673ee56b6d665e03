/*
 * Passes the arguments, without the program name, to entryMain and exits with its result.
 */
#include <string>
#include <vector>

#include "cmd/kdr-install/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return kdr::cmd::entryMain(args);
}

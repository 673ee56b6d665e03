// These tests create accounts and write below /etc: they refuse to start anywhere but inside
// scripts/sandbox, before any test runs.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const bool insideSandbox = [] {
  const char* flag = std::getenv("KDR_SANDBOX");
  struct stat st {};
  if (!flag || std::strcmp(flag, "1") != 0 || ::stat("/run/kdr-sandbox/inside", &st) != 0) {
    std::fputs("refusing to run: these tests change accounts and system files; "
               "start them through scripts/sandbox\n",
               stderr);
    std::_Exit(2);
  }
  return true;
}();

}  // namespace

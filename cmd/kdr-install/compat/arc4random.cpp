// The static C++ runtime refers to arc4random, which glibc gained only in 2.36. Defining it
// here keeps the executable startable on glibc 2.35 (Ubuntu 22.04); nothing in the program
// draws random numbers through it.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" std::uint32_t arc4random(void) {
  std::uint32_t v;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::abort();  // like glibc's own: no random source means no safe fallback
    }
    got += static_cast<std::size_t>(n);
  }
  return v;
}

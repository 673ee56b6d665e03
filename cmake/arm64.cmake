# Cross-builds for arm64 (aarch64) on an amd64 Debian machine with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch -dev packages, which install into
# /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu (scripts/bootstrap):
#
#   cmake -S . -B build/arm64 --toolchain cmake/arm64.cmake
#
# Tests run under qemu-user, which loads the arm64 C library from the cross sysroot.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Only the target's packages: never an amd64 library or package file from /usr/lib/x86_64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# An absolute path: tests start programs with a PATH of their own.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64 -L /usr/aarch64-linux-gnu)

# Cross-builds for arm64 (aarch64) on an amd64 Debian machine with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch -dev packages, which install into
# /usr/include/aarch64-linux-gnu and /usr/lib/aarch64-linux-gnu (scripts/bootstrap):
#
#   cmake -S . -B build/arm64 --toolchain cmake/arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Libraries and CMake packages come from the cross C library's directory and the arm64
# multiarch directories. pkg-config, which FindOpenSSL asks first, must see arm64's .pc files
# only: left alone it names amd64's libcrypto.a.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Tests run under qemu-user; an absolute path, as tests start programs with a PATH of their
# own. The programs load the C library of the multiarch package libc6:arm64
# (/lib/ld-linux-aarch64.so.1, /lib/aarch64-linux-gnu), not the cross compiler's copy in
# /usr/aarch64-linux-gnu (qemu's -L): that copy's loader is another build of glibc than the
# libc.so.6 it then finds in /lib/aarch64-linux-gnu, and threads hang on the mismatch.
set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-aarch64)

// Platform checks run before the installer touches anything: the machine must be Ubuntu
// 22.04 or newer on amd64 or arm64.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "common/base/error.h"

namespace kdr::config {

struct Arch {
  std::string Dpkg;  // the Debian package architecture, only printed
  std::string M2;    // the name every later stage and the backend use
};

// The architecture this executable was built for ("amd64", "arm64", ...); the running
// kernel is not asked.
std::string DetectArch();

// The Arch for a build architecture; only amd64 and arm64 are supported.
Result<Arch> ArchFor(const std::string& buildArch);

// Checks /etc/os-release with CheckOSRelease.
Error DetectOS();

// Accepts os-release content of Ubuntu 22.04 or newer; anything else is an error.
Error CheckOSRelease(std::istream& r);

// The KEY=value fields of os-release content; later keys replace earlier ones. A line of
// 65,536 bytes or more ends the scan with an error.
Result<std::map<std::string, std::string>> parseOSRelease(std::istream& r);

// Whether a "major.minor" version is at least minMajor.minMinor; a version without a
// minor part counts as minor 0.
Result<bool> versionAtLeast(const std::string& version, long long minMajor, long long minMinor);

}  // namespace kdr::config

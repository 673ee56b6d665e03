/*
 * Table checks for the choice of elevation method and plain checks for the command line built from
 * it. The environment is a map behind the Getenv type, so the real one plays no part.
 */
#include "internal/machine/elevate.h"

#include <gtest/gtest.h>

#include <map>

namespace kdr::machine {
namespace {

// The lambda keeps its own copy of the map, so it stays valid after this function returns. An
// absent name gives an empty string, just like a variable set to empty.
Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(DecideElevation, Table) {
  struct Case {
    long euid;
    std::map<std::string, std::string> env;
    ElevationMethod want;
  } cases[] = {
      {0, {}, "root"},
      {0, {{"DISPLAY", ":0"}}, "root"},
      {1000, {{"DISPLAY", ":0"}}, "pkexec"},
      {1000, {{"WAYLAND_DISPLAY", "wayland-0"}}, "pkexec"},
      {1000, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", "wayland-0"}}, "pkexec"},
      {1000, {}, "sudo"},
      {1000, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}}, "sudo"},
      {65534, {{"SSH_TTY", "/dev/pts/0"}}, "sudo"},
  };
  // Root wins even with DISPLAY set, and an empty DISPLAY does not hide a filled WAYLAND_DISPLAY.
  for (const auto& c : cases) {
    EXPECT_EQ(DecideElevation(c.euid, envOf(c.env)), c.want) << c.euid << " " << c.env.size();
  }
}

TEST(ElevationCommand, MethodPathThenEveryArgument) {
  std::vector<std::string> args{"--base-url", "https://b.test", "--pause-on-exit"};
  EXPECT_EQ(ElevationCommand("pkexec", "/opt/kdr-install", args),
            (std::vector<std::string>{"pkexec", "/opt/kdr-install", "--base-url", "https://b.test",
                                      "--pause-on-exit"}));
  EXPECT_EQ(ElevationCommand("sudo", "/opt/kdr-install", {}),
            (std::vector<std::string>{"sudo", "/opt/kdr-install"}));
  EXPECT_TRUE(ElevationCommand("root", "/opt/kdr-install", args).empty());
  EXPECT_TRUE(ElevationCommand("doas", "/opt/kdr-install", args).empty());
}

}  // namespace
}  // namespace kdr::machine

/*
 * Checks the rewriting of the login screen's settings on plain strings, then the function that
 * reads and writes the file on a fake system that records its calls. The second part leans on the
 * first: it takes the rewriter's output as the expected file content, which the table of cases has
 * pinned down literally.
 */
#include "internal/machine/loginscreen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;

// The login-screen part of the file as Debian's and Ubuntu's GDM ship it.
const std::string shipped =
    "# Login manager options\n"
    "# =====================\n"
    "[org/gnome/login-screen]\n"
    "#logo='/usr/share/images/vendor-logos/logo-text-version-64.png'\n"
    "\n"
    "# - Disable user list\n"
    "# disable-user-list=true\n"
    "# - Disable restart buttons\n"
    "# disable-restart-buttons=true\n"
    "\n"
    "[org/gnome/settings-daemon/plugins/power]\n"
    "# sleep-inactive-ac-timeout=1200\n";

// Each case is a whole file before and after, compared byte for byte, so a lost comment, blank
// line or final newline fails as surely as a wrong value.
TEST(RewriteUserListLine, Cases) {
  struct Case {
    const char* what;
    std::string existing;
    std::string want;
  };
  const Case cases[] = {
      {"empty", "", "[org/gnome/login-screen]\ndisable-user-list=true\n"},
      {"as shipped: the line goes under the header, the comments stay", shipped,
       "# Login manager options\n# =====================\n[org/gnome/login-screen]\ndisable-user-list=true\n"
       "#logo='/usr/share/images/vendor-logos/logo-text-version-64.png'\n\n# - Disable user list\n"
       "# disable-user-list=true\n# - Disable restart buttons\n# disable-restart-buttons=true\n\n"
       "[org/gnome/settings-daemon/plugins/power]\n# sleep-inactive-ac-timeout=1200\n"},
      {"set to false, with blanks around the sign", "[org/gnome/login-screen]\n  disable-user-list = false\n",
       "[org/gnome/login-screen]\ndisable-user-list=true\n"},
      {"every section of that name: GDM reads the last one last",
       "[org/gnome/login-screen]\ndisable-user-list=true\n[x]\ny=1\n[org/gnome/login-screen]\ndisable-user-list=false\n",
       "[org/gnome/login-screen]\ndisable-user-list=true\n[x]\ny=1\n[org/gnome/login-screen]\ndisable-user-list=true\n"},
      {"the key in another section is not the login screen's",
       "[org/gnome/other]\ndisable-user-list=false\n",
       "[org/gnome/other]\ndisable-user-list=false\n\n[org/gnome/login-screen]\ndisable-user-list=true\n"},
      {"a key that merely begins like it", "[org/gnome/login-screen]\ndisable-user-list-x=false\n",
       "[org/gnome/login-screen]\ndisable-user-list=true\ndisable-user-list-x=false\n"},
      {"no final newline", "[org/gnome/desktop/interface]\ngtk-theme='Adwaita'",
       "[org/gnome/desktop/interface]\ngtk-theme='Adwaita'\n\n[org/gnome/login-screen]\ndisable-user-list=true\n"},
      {"already so", "[org/gnome/login-screen]\ndisable-user-list=true\n",
       "[org/gnome/login-screen]\ndisable-user-list=true\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteUserListLine(c.existing), c.want) << c.what;
    // The rewriter's own output must come back unchanged, or repeated runs would pile up lines or
    // blank lines in the file.
    EXPECT_EQ(rewriteUserListLine(rewriteUserListLine(c.existing)), c.want) << c.what << ", twice";
  }
}

TEST(EnsureLoginScreenListsNoAccounts, RewritesTheGreeterSettings) {
  sys::FakeSystem fs;
  fs.addFile("/etc/gdm3/greeter.dconf-defaults", shipped);
  // An Error is true when something failed, so false here means success.
  ASSERT_FALSE(EnsureLoginScreenListsNoAccounts(fs));
  // The full list in order: the directory comes before the file, and the read before the write
  // that replaces it.
  EXPECT_THAT(fs.calls, ElementsAre("Mkdir /etc/gdm3 0755 root", "FileExists /etc/gdm3/greeter.dconf-defaults",
                                    "ReadFile /etc/gdm3/greeter.dconf-defaults",
                                    "WriteFile /etc/gdm3/greeter.dconf-defaults 0644 root"));
  EXPECT_EQ(fs.files["/etc/gdm3/greeter.dconf-defaults"].content, rewriteUserListLine(shipped));
}

// The settings exist but cannot be read. Treating that as an empty file would wipe what an
// administrator had put there.
TEST(EnsureLoginScreenListsNoAccounts, AnUnreadableFileIsLeftAlone) {
  sys::FakeSystem fs;
  fs.addFile("/etc/gdm3/greeter.dconf-defaults", shipped);
  // The file was added above so that the failure comes from reading it, not from its absence.
  fs.failOn("ReadFile", "boom");
  EXPECT_EQ(EnsureLoginScreenListsNoAccounts(fs).message(), "boom");
  // The error alone would not prove this, since a write could have happened before it was
  // returned.
  EXPECT_FALSE(fs.called("WriteFile"));
}

}  // namespace
}  // namespace kdr::machine

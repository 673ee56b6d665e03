/*
 * Checks the base64 encoder against known pairs, the embedded logo and template against what the
 * page needs, and the final write against a fake system. The page tests reuse base64 for their
 * expected text, so they rely on the encoder test.
 */
#include "internal/machine/waitingpage.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_system.h"
#include "internal/machine/embedded.h"
#include "tests/support/golden.h"

namespace kdr::machine {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string in, out;
  };
  // The lengths cover full groups and both kinds of padding. The three high bytes bring out "+"
  // and "/", and the 100 zero bytes show that long output has no line breaks: 33 full groups give
  // 132 letters, and the last byte gives "AA==".
  const Case cases[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},
      {"foo", "Zm9v"},   {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xfb\xff\xbf", 3), "+/+/"},
      {std::string(100, '\0'), std::string(132, 'A') + "AA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(base64(c.in), c.out) << c.in;
}

TEST(KioskLogo, IsTheCommittedJpeg) {
  std::string logo(kioskLogoJpeg());
  EXPECT_EQ(logo, golden("../assets/kdr-logo.jpg"));
  ASSERT_GT(logo.size(), 4u);
  // A JPEG begins with the bytes FF D8 FF and ends with FF D9, so a cut-off file would fail here.
  EXPECT_EQ(logo.substr(0, 3), "\xff\xd8\xff");
  EXPECT_EQ(logo.substr(logo.size() - 2), "\xff\xd9");
}

TEST(WaitingPage, InlinesTheLogoOnceAndKeepsNoPlaceholder) {
  std::string page = waitingPage();
  EXPECT_THAT(page, Not(HasSubstr("{{LOGO_BASE64}}")));
  std::string src = "src=\"data:image/jpeg;base64," + base64(kioskLogoJpeg()) + "\"";
  EXPECT_THAT(page, HasSubstr(src));

  std::string tmpl(waitingPageTemplate());
  std::size_t at = tmpl.find("{{LOGO_BASE64}}");
  ASSERT_NE(at, std::string::npos);
  // waitingPage replaces a single placeholder, so the template must not contain a second.
  EXPECT_EQ(tmpl.find("{{LOGO_BASE64}}", at + 1), std::string::npos) << "placeholder twice";
  // The placeholder is 15 characters long; the page loses those and gains the encoded logo,
  // nothing else.
  EXPECT_EQ(page.size(), tmpl.size() - 15 + base64(kioskLogoJpeg()).size());
}

TEST(WaitingPage, WaitsForTheLocalAppAndMovesOn) {
  std::string page(waitingPageTemplate());
  for (const char* part : {"<html lang=\"en\">", "<meta charset=\"UTF-8\">",
                           "<title>Starting - Measurement System</title>", "alt=\"Logo\"",
                           "MEASUREMENT SYSTEM", "Starting Up",
                           "Please wait while the measurement app finishes starting&hellip;",
                           "\"http://localhost:5000/\"", "mode: \"no-cors\"", "cache: \"no-store\"",
                           "window.location.replace(", "setTimeout(poll, 1000)",
                           "animation: spin 1s linear infinite"}) {
    EXPECT_THAT(page, HasSubstr(part));
  }
}

TEST(EnsureKioskWaitingPage, WritesThePageOwnedByTheKioskUser) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureKioskWaitingPage(fs, "customer"));
  // The user argument decides the owner only; the path stays the same.
  EXPECT_THAT(fs.calls, ElementsAre("WriteFile /home/customer/kdr-app-waiting.html 0644 customer"));
  EXPECT_EQ(fs.files["/home/customer/kdr-app-waiting.html"].content, waitingPage());
  EXPECT_EQ(fs.files["/home/customer/kdr-app-waiting.html"].owner, "customer");
}

}  // namespace
}  // namespace kdr::machine

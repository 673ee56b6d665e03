#include "internal/config/detect.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace kdr::config {
namespace {

TEST(VersionAtLeast, Table) {
  struct Case {
    std::string version;
    bool want;
    std::string wantErr;
  } cases[] = {
      {"22.04", true, ""},
      {"22.10", true, ""},
      {"23.04", true, ""},
      {"24.04", true, ""},
      {"23", true, ""},
      {"22.4", true, ""},
      {"+22.04", true, ""},
      {"22.", false, ""},  // empty rest counts as minor 0
      {"22", false, ""},
      {"22.03", false, ""},
      {"20.04", false, ""},
      {"-23.04", false, ""},
      {"22.04.1", false, "parsing version \"22.04.1\": \"04.1\" is not a decimal integer"},
      {"v22.04", false, "parsing version \"v22.04\": \"v22\" is not a decimal integer"},
      {" 22.04", false, "parsing version \" 22.04\": \" 22\" is not a decimal integer"},
      {"+-22.04", false, "parsing version \"+-22.04\": \"+-22\" is not a decimal integer"},
      {".04", false, "parsing version \".04\": \"\" is not a decimal integer"},
      {"99999999999999999999.1", false,
       "parsing version \"99999999999999999999.1\": \"99999999999999999999\" is out of range"},
  };
  for (const auto& c : cases) {
    auto got = versionAtLeast(c.version, 22, 4);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value()) << c.version;
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.version << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.version;
  }
}

TEST(CheckOSRelease, Table) {
  struct Case {
    std::string name;
    std::string content;
    std::string wantErr;  // empty: accepted
  } cases[] = {
      {"ubuntu 22.04 quoted", "NAME=\"Ubuntu\"\nID=ubuntu\nVERSION_ID=\"22.04\"\n", ""},
      {"ubuntu 24.04 unquoted, no final newline", "ID=ubuntu\nVERSION_ID=24.04", ""},
      {"id in double quotes", "ID=\"ubuntu\"\nVERSION_ID=23.10\n", ""},
      {"crlf lines", "ID=ubuntu\r\nVERSION_ID=22.04\r\n", ""},
      {"spaces around key and value", "  ID = ubuntu  \n\tVERSION_ID =\t\"22.10\"\n", ""},
      {"comments, blanks and lines without =",
       "# ID=debian\n\n   \nnonsense line\nID=ubuntu\nVERSION_ID=22.04\n", ""},
      {"duplicate key keeps the last", "ID=debian\nID=ubuntu\nVERSION_ID=22.04\n", ""},
      {"capital U", "ID=Ubuntu\nVERSION_ID=22.04\n",
       "unsupported OS \"Ubuntu\": kdr-install requires Ubuntu 22.04 or newer"},
      {"derivative, whatever ID_LIKE says", "ID=pop\nID_LIKE=\"ubuntu debian\"\nVERSION_ID=22.04\n",
       "unsupported OS \"pop\": kdr-install requires Ubuntu 22.04 or newer"},
      {"single quotes stay", "ID='ubuntu'\nVERSION_ID=22.04\n",
       "unsupported OS \"'ubuntu'\": kdr-install requires Ubuntu 22.04 or newer"},
      {"no ID", "VERSION_ID=22.04\n", "unsupported OS \"\": kdr-install requires Ubuntu 22.04 or newer"},
      {"last duplicate decides", "ID=ubuntu\nID=debian\n",
       "unsupported OS \"debian\": kdr-install requires Ubuntu 22.04 or newer"},
      {"no version", "ID=ubuntu\n", "could not determine Ubuntu version from /etc/os-release"},
      {"empty version", "ID=ubuntu\nVERSION_ID=\"\"\n",
       "could not determine Ubuntu version from /etc/os-release"},
      {"too old", "ID=ubuntu\nVERSION_ID=\"20.04\"\n",
       "unsupported Ubuntu version \"20.04\": kdr-install requires 22.04 or newer"},
      {"bare 22", "ID=ubuntu\nVERSION_ID=22\n",
       "unsupported Ubuntu version \"22\": kdr-install requires 22.04 or newer"},
      {"point release", "ID=ubuntu\nVERSION_ID=22.04.1\n",
       "parsing version \"22.04.1\": \"04.1\" is not a decimal integer"},
      {"empty file", "", "unsupported OS \"\": kdr-install requires Ubuntu 22.04 or newer"},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.content);
    Error err = CheckOSRelease(in);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
  }
}

TEST(ParseOSRelease, ValuesAndQuotes) {
  std::istringstream in(
      "A=\"\"quoted\"\"\nB='single'\nC=back\\\"\nC2=mid\\\"dle\nD=x=y\nE\nF=\n=novalue\n#G=1\n");
  auto fields = parseOSRelease(in);
  ASSERT_TRUE(fields.has_value());
  std::map<std::string, std::string> want = {
      {"A", "quoted"}, {"B", "'single'"}, {"C", "back\\"}, {"C2", "mid\\\"dle"}, {"D", "x=y"}, {"F", ""}, {"", "novalue"}};
  EXPECT_EQ(*fields, want);
}

TEST(ParseOSRelease, LineLengthLimit) {
  struct Case {
    std::string name;
    std::string content;
    bool wantErr;
  } cases[] = {
      {"65535 bytes with newline", "X=" + std::string(65533, 'a') + "\nID=ubuntu\n", false},
      {"65535 bytes at end of input", "ID=ubuntu\nX=" + std::string(65533, 'a'), false},
      {"65535 bytes with crlf", "X=" + std::string(65532, 'a') + "\r\nID=ubuntu\n", false},
      {"65536 bytes with newline", "X=" + std::string(65534, 'a') + "\nID=ubuntu\n", true},
      {"65536 bytes at end of input", "ID=ubuntu\nX=" + std::string(65534, 'a'), true},
      {"a long comment counts too", "#" + std::string(70000, 'c') + "\n", true},
  };
  for (const auto& c : cases) {
    std::istringstream in(c.content);
    auto fields = parseOSRelease(in);
    if (c.wantErr) {
      ASSERT_FALSE(fields.has_value()) << c.name;
      EXPECT_EQ(fields.error().message(), "scanning os-release: line too long") << c.name;
    } else {
      ASSERT_TRUE(fields.has_value()) << c.name;
      EXPECT_EQ(fields->at("ID"), "ubuntu") << c.name;
    }
  }
}

// A reader that yields some bytes and then fails.
struct FailingBuf : std::streambuf {
  bool served = false;
  char data[10] = {'I', 'D', '=', 'u', 'b', 'u', 'n', 't', 'u', '\n'};
  int_type underflow() override {
    if (served) throw std::runtime_error("disk on fire");
    served = true;
    setg(data, data, data + sizeof data);
    return traits_type::to_int_type(data[0]);
  }
};

TEST(ParseOSRelease, ReadErrorIsWrapped) {
  FailingBuf buf;
  std::istream in(&buf);
  auto fields = parseOSRelease(in);
  ASSERT_FALSE(fields.has_value());
  EXPECT_EQ(fields.error().message().rfind("scanning os-release: ", 0), 0u) << fields.error().message();
  Error err = CheckOSRelease(in);
  EXPECT_EQ(err.message().rfind("scanning os-release: ", 0), 0u);
}

TEST(Arch, Table) {
  struct Case {
    std::string build;
    std::string dpkg, m2, wantErr;
  } cases[] = {
      {"amd64", "amd64", "amd64", ""},
      {"arm64", "arm64", "aarch64", ""},
      {"386", "", "", "unsupported architecture \"386\": kdr-install supports amd64 and arm64 only"},
      {"aarch64", "", "", "unsupported architecture \"aarch64\": kdr-install supports amd64 and arm64 only"},
      {"", "", "", "unsupported architecture \"\": kdr-install supports amd64 and arm64 only"},
  };
  for (const auto& c : cases) {
    auto a = ArchFor(c.build);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(a.has_value()) << c.build;
      EXPECT_EQ(a.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.build;
    EXPECT_EQ(a->Dpkg, c.dpkg);
    EXPECT_EQ(a->M2, c.m2);
  }
#if defined(__x86_64__)
  EXPECT_EQ(DetectArch(), "amd64");
#elif defined(__aarch64__)
  EXPECT_EQ(DetectArch(), "arm64");
#endif
}

}  // namespace
}  // namespace kdr::config

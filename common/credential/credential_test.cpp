/*
 * Checks that secrets stay hidden in log text and error messages, and that the credential file
 * keeps its exact bytes and survives a round trip. Encoding is compared with golden files byte for
 * byte, so a change of key order, indent or escaping shows up there. Decoding is tried with
 * tolerated input, such as unknown keys and nulls, and with malformed input, where the message
 * text is checked too.
 */
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/credential/credential.h"
#include "common/credential/credential_file.h"

namespace kdr::credential {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string readGolden(const std::string& name) {
  // The name is relative, so the test must run in the directory that holds the golden files. A
  // missing file fails the check below but still returns an empty string.
  std::ifstream in(name, std::ios::binary);
  EXPECT_TRUE(in) << "missing golden file " << name;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

template <class T>
std::string streamed(const T& v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// The values cover many escapes of jsonString: HTML characters and quotes in the bearer, a
// backslash, newline, tab and 0x01 in the password, and a two-byte UTF-8 character in the token.
Credential sampleCredential() {
  return Credential{
      .Bearer = Secret("bearer-<abc>&\"q\""),
      .MachineRecordID = "rec-42",
      .LocalUserPassword = Secret("pa\\ss\nword\t\x01"),
      .MachineID = "0123456789abcdef",
      .InfluxDB = {.WriteToken = Secret("tok-\xc3\xbc"),
                   .URL = "https://influx.example:8086/?a=1&b=2",
                   .Org = "kdr",
                   .Bucket = "metrics"},
  };
}

TEST(Secret, EveryRenderingIsRedacted) {
  // The empty secret is redacted as well, so a log does not show whether one was set.
  for (const std::string raw : {"hunter2", ""}) {
    Secret s(raw);
    EXPECT_EQ(s.String(), "[REDACTED]");
    EXPECT_EQ(fmt::format("{}", s), "[REDACTED]");
    // [REDACTED] is 10 characters, so width 12 puts two spaces before it.
    EXPECT_EQ(fmt::format("{:>12}", s), "  [REDACTED]");
    EXPECT_EQ(streamed(s), "[REDACTED]");
    EXPECT_EQ(s.Reveal(), raw);
  }
}

TEST(Secret, JSONCarriesTheRawValue) {
  nlohmann::json j = Secret("s3cret");
  EXPECT_EQ(j.dump(), "\"s3cret\"");
  EXPECT_EQ(nlohmann::json("abc").get<Secret>(), Secret("abc"));
}

TEST(Credential, LogFormsHideEverySecret) {
  Credential c{.Bearer = Secret("BEARER"),
               .MachineRecordID = "rec-1",
               .LocalUserPassword = Secret("PASSWORD"),
               .MachineID = "mid",
               .InfluxDB = {.WriteToken = Secret("TOKEN"), .URL = "https://i", .Org = "o", .Bucket = "b"}};
  Meshcentral m{.ServerURL = "wss://mesh", .MeshID = Secret("MESHID")};
  const std::string want =
      "{Credential:[REDACTED] MachineRecordID:rec-1 LocalUserPassword:[REDACTED] MachineID:mid "
      "InfluxDB:{WriteToken:[REDACTED] URL:https://i Org:o Bucket:b}}";
  EXPECT_EQ(fmt::format("{}", c), want);
  EXPECT_EQ(streamed(c), want);
  EXPECT_EQ(fmt::format("{}", m), "{ServerURL:wss://mesh MeshID:[REDACTED]}");
  EXPECT_EQ(streamed(m), "{ServerURL:wss://mesh MeshID:[REDACTED]}");
  // errorf uses the same fmt formatters, so records put into an error message are redacted too.
  std::string inError = errorf("enrolment gave {} and {}", c, m).message();
  for (const char* secret : {"BEARER", "PASSWORD", "TOKEN", "MESHID"}) {
    EXPECT_THAT(inError, Not(HasSubstr(secret)));
  }
}

TEST(CredentialFile, MatchesGoldenBytes) {
  credentialFile full;
  // Assigning through the base reference sets the credential members and leaves Meshcentral alone.
  static_cast<Credential&>(full) = sampleCredential();
  full.Meshcentral = Meshcentral{.ServerURL = "wss://mesh.example/agent.ashx", .MeshID = Secret("mesh$id")};
  auto got = encodeCredentialFile(full);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, readGolden("credential_file_full.golden"));

  // Empty members are still written, except machine_id; no meshcentral key without a record.
  auto empty = encodeCredentialFile(credentialFile{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, readGolden("credential_file_empty.golden"));
}

TEST(CredentialFile, RoundTrips) {
  for (bool withMesh : {true, false}) {
    credentialFile f;
    static_cast<Credential&>(f) = sampleCredential();
    if (withMesh) f.Meshcentral = Meshcentral{.ServerURL = "wss://m", .MeshID = Secret("id")};
    auto text = encodeCredentialFile(f);
    ASSERT_TRUE(text);
    // No sample value contains this word, so finding it means the key was written.
    EXPECT_EQ(text->find("meshcentral") != std::string::npos, withMesh);
    auto back = decodeCredentialFile(*text);
    ASSERT_TRUE(back) << back.error().message();
    // The parts are compared apart because credentialFile inherits the == of Credential, which
    // does not see Meshcentral.
    EXPECT_EQ(static_cast<const Credential&>(*back), static_cast<const Credential&>(f));
    EXPECT_EQ(back->Meshcentral, f.Meshcentral);
  }
}

TEST(CredentialFile, RefusesToAlterInvalidUTF8) {
  credentialFile f;
  // 0xff cannot occur in UTF-8, so encoding stops at byte 3 of this string.
  f.MachineID = "abc\xff";
  auto got = encodeCredentialFile(f);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("invalid UTF-8"));
}

TEST(CredentialFile, DecodesWhatEarlierRunsWrote) {
  // Unknown keys stand at both levels, and null is accepted for a string as well as for
  // meshcentral.
  auto f = decodeCredentialFile(R"({"credential":"c","extra":{"x":[1,2]},"meshcentral":null,
      "influxdb":{"url":"u","future":true},"machine_record_id":null})");
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(f->Bearer, Secret("c"));
  EXPECT_EQ(f->InfluxDB.URL, "u");
  EXPECT_EQ(f->MachineRecordID, "");
  EXPECT_FALSE(f->Meshcentral);
}

TEST(CredentialFile, RejectsWrongTypes) {
  struct Case {
    const char* text;
    const char* wantInMessage;
  };
  // Errors inside a nested object name the path from the outside in, such as influxdb and then
  // url.
  const Case cases[] = {
      {"", "unexpected end of input"},
      {"{\"credential\": \"c\"", "unexpected end of input"},
      {"[]", "cannot decode array"},
      {R"({"credential": 5})", R"("credential": cannot decode number into a string)"},
      {R"({"local_user_password": true})", R"("local_user_password": cannot decode boolean)"},
      {R"({"influxdb": "x"})", R"(in "influxdb": cannot decode string)"},
      {R"({"influxdb": {"url": 1.5}})", R"(in "influxdb": "url": cannot decode number into a string)"},
      {R"({"meshcentral": []})", R"(in "meshcentral": cannot decode array)"},
      {R"({"meshcentral": {"mesh_id": {}}})", R"(in "meshcentral": "mesh_id": cannot decode object)"},
  };
  for (const auto& c : cases) {
    auto f = decodeCredentialFile(c.text);
    ASSERT_FALSE(f) << c.text;
    EXPECT_THAT(f.error().message(), HasSubstr(c.wantInMessage)) << c.text;
  }
}

TEST(CredentialFile, DecodingErrorsQuoteNoSecret) {
  // An unterminated string, a stray token after the value and an unquoted value each make parsing
  // fail at or just after the secret.
  for (const char* text : {R"({"credential": "s3cr3t-value)", R"({"credential": "s3cr3t-value" "x"})",
                           R"({"local_user_password": s3cr3t-value})"}) {
    auto f = decodeCredentialFile(text);
    ASSERT_FALSE(f) << text;
    EXPECT_THAT(f.error().message(), Not(HasSubstr("s3cr3t"))) << f.error().message();
  }
}

}  // namespace
}  // namespace kdr::credential

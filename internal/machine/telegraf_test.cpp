/*
 * Covers the key check, the repository setup, the group choice and the environment file, using a
 * fake system that logs calls and keeps written files in memory. Golden files hold the expected
 * key and environment text. The failure tests look at the last logged call or at calls that must
 * be absent, to show that nothing runs after an error.
 */
#include "internal/machine/telegraf.h"

#include <algorithm>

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

// The SHA-256 of zero bytes, which lets the tests pass "" as the data.
const std::string emptySHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The bearer, the local password and MachineID are filled in although telegrafEnv does not use
// them; the golden comparison would reveal them if they slipped into the file.
credential::Credential sampleCredential() {
  credential::Credential c;
  c.Bearer = credential::Secret("bearer-secret");
  c.MachineRecordID = "7c1f3a52-2f4e-4d0b-9c55-0d4f5e9b1a77";
  c.LocalUserPassword = credential::Secret("local-secret");
  c.MachineID = "0f5e2b7c9d8a4b6e8f1a2c3d4e5f6a7b";
  c.InfluxDB = {credential::Secret("influx-token-123"), "https://influx.example:8086", "kdr",
                "machines"};
  return c;
}

TEST(VerifyChecksum, ComparesLowercaseHex) {
  EXPECT_FALSE(verifyChecksum("", emptySHA256));
  std::string upper = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";
  // The message shows both digests as they are, so here they differ only in letter case.
  EXPECT_EQ(verifyChecksum("", upper).message(),
            "sha256 mismatch: got " + emptySHA256 + ", want " + upper);
  EXPECT_TRUE(verifyChecksum("x", emptySHA256));
  // An empty expected digest must fail rather than switch the check off.
  EXPECT_TRUE(verifyChecksum("", ""));
}

TEST(InfluxDataSigningKey, IsTheCommittedKeyAndMatchesItsDigest) {
  auto key = influxDataSigningKey();
  ASSERT_TRUE(key) << key.error().message();
  // The size and the golden copy tie the embedded bytes to the asset, so replacing the key means
  // updating both along with the digest.
  EXPECT_EQ(key->size(), 6198u);
  EXPECT_EQ(*key, golden("../assets/influxdata-archive.asc"));
  EXPECT_TRUE(key->starts_with("-----BEGIN PGP PUBLIC KEY BLOCK-----\n"));
  EXPECT_FALSE(verifyChecksum(influxDataKey(), influxDataKeySHA256));
}

TEST(EnsureTelegraf, AddsTheSignedRepositoryThenInstallsAndEnables) {
  sys::FakeSystem fs;
  ASSERT_FALSE(EnsureTelegraf(fs));
  // The key has to be on disk before the sources file that names it, and both before AptUpdate
  // reads them. The first four calls come from AddAptRepo.
  EXPECT_THAT(fs.calls, ElementsAre("Mkdir /etc/apt/keyrings 0755 root",
                                    "WriteFile /etc/apt/keyrings/influxdata-archive.asc 0644 root",
                                    "WriteFile /etc/apt/sources.list.d/influxdata.list 0644 root",
                                    "AptUpdate", "AptInstall telegraf", "EnableService telegraf"));
  EXPECT_EQ(fs.files["/etc/apt/keyrings/influxdata-archive.asc"].content, influxDataKey());
  // influxDataSourcesLine has no line break; the written file ends with one.
  EXPECT_EQ(fs.files["/etc/apt/sources.list.d/influxdata.list"].content,
            "deb [signed-by=/etc/apt/keyrings/influxdata-archive.asc] "
            "https://repos.influxdata.com/debian stable main\n");
  EXPECT_TRUE(fs.services["telegraf"].enabled);
}

TEST(EnsureTelegraf, FailuresStopAtOnce) {
  // Each entry is the beginning of a logged call. The two WriteFile entries are spelled out with
  // their paths so that the key and the sources file can fail separately.
  for (const char* failOn : {"Mkdir", "WriteFile /etc/apt/keyrings/influxdata-archive.asc 0644 root",
                             "WriteFile /etc/apt/sources.list.d/influxdata.list 0644 root",
                             "AptUpdate", "AptInstall", "EnableService"}) {
    sys::FakeSystem fs;
    fs.failOn(failOn, "boom");
    EXPECT_EQ(EnsureTelegraf(fs).message(), "boom") << failOn;
    // The failing call must be the last one logged, whichever step it belongs to.
    EXPECT_TRUE(fs.calls.back().starts_with(failOn)) << failOn;
  }
}

TEST(ResolveTelegrafGroup, PrefersTelegrafThenUnderscoreName) {
  struct Case {
    std::set<std::string> groups;
    std::string want;
  };
  // With both groups present the first candidate wins; the underscore name is used only when the
  // other is absent.
  const Case cases[] = {
      {{"telegraf", "_telegraf"}, "telegraf"},
      {{"_telegraf"}, "_telegraf"},
      {{"telegraf"}, "telegraf"},
  };
  for (const auto& c : cases) {
    sys::FakeSystem fs;
    fs.groups = c.groups;
    EXPECT_EQ(resolveTelegrafGroup(fs).value(), c.want);
  }
}

TEST(ResolveTelegrafGroup, NoGroupAndLookupFailure) {
  sys::FakeSystem fs;
  // A new fake has no groups, so both names are tried before the error lists them.
  EXPECT_EQ(resolveTelegrafGroup(fs).error().message(),
            "no Telegraf group found (tried [telegraf _telegraf]); refusing to write "
            "/etc/default/telegraf without a group, which could widen readability");
  fs.failOn("GroupExists telegraf", "getent boom");
  EXPECT_EQ(resolveTelegrafGroup(fs).error().message(), "getent boom");
  // The first lookup logs two calls. The second logs one, because its failure on telegraf ends the
  // search before _telegraf.
  EXPECT_THAT(fs.callsStartingWith("GroupExists"),
              ElementsAre("GroupExists telegraf", "GroupExists _telegraf", "GroupExists telegraf"));
}

TEST(WriteTelegrafEnv, WritesCredentialsReadableByOwnerAndTelegrafGroupOnly) {
  sys::FakeSystem fs;
  fs.groups.insert("_telegraf");
  ASSERT_FALSE(WriteTelegrafEnv(fs, "0.12.0", sampleCredential()));
  // The group is settled before the write, and the file gets its owner, group and mode in that
  // same single call.
  EXPECT_THAT(fs.calls, ElementsAre("GroupExists telegraf", "GroupExists _telegraf",
                                    "WriteFileOwnerGroup /etc/default/telegraf 0640 korvane _telegraf"));
  const auto& f = fs.files["/etc/default/telegraf"];
  EXPECT_EQ(f.content, golden("telegraf.env"));
  EXPECT_EQ(f.mode, 0640u);
  EXPECT_EQ(f.owner, "korvane");
  EXPECT_EQ(f.group, "_telegraf");
}

TEST(WriteTelegrafEnv, NoGroupWritesNothing) {
  sys::FakeSystem fs;
  Error err = WriteTelegrafEnv(fs, "0.12.0", sampleCredential());
  EXPECT_THAT(err.message(), HasSubstr("no Telegraf group found"));
  EXPECT_FALSE(fs.called("WriteFile"));
  // The error text may end up on a console or in a log, so it must not contain the token.
  EXPECT_THAT(err.message(), Not(HasSubstr("influx-token-123")));
}

TEST(TelegrafEnv, QuotesEveryValue) {
  struct Case {
    const char* what;
    std::string token, bucket, wantToken, wantBucket;
  };
  // The expected strings are escaped twice, once for C++ and once for the file: the token a"b
  // appears in the file as "a\"b". An empty bucket still gets its line, with empty quotes.
  const Case cases[] = {
      {"double quote", "a\"b", "m", "INFLUX_TOKEN=\"a\\\"b\"\n", "INFLUX_BUCKET=\"m\"\n"},
      {"backslash", "a\\b", "m", "INFLUX_TOKEN=\"a\\\\b\"\n", "INFLUX_BUCKET=\"m\"\n"},
      {"newline stays on one line", "a\nb", "m", "INFLUX_TOKEN=\"a\\nb\"\n", "INFLUX_BUCKET=\"m\"\n"},
      {"tab", "a\tb", "m", "INFLUX_TOKEN=\"a\\tb\"\n", "INFLUX_BUCKET=\"m\"\n"},
      {"non-ASCII letters kept", "tök€n", "m", "INFLUX_TOKEN=\"tök€n\"\n", "INFLUX_BUCKET=\"m\"\n"},
      {"empty bucket", "t", "", "INFLUX_TOKEN=\"t\"\n", "INFLUX_BUCKET=\"\"\n"},
  };
  for (const auto& c : cases) {
    credential::Credential cred = sampleCredential();
    cred.InfluxDB.WriteToken = credential::Secret(c.token);
    cred.InfluxDB.Bucket = c.bucket;
    std::string env = telegrafEnv("0.12.0", cred);
    // The leading line break ties the match to the start of a line.
    EXPECT_THAT(env, HasSubstr("\n" + c.wantToken)) << c.what;
    EXPECT_THAT(env, HasSubstr("\n" + c.wantBucket)) << c.what;
    // One header and five variables make six line breaks. A seventh would mean that a line break
    // inside a value had split its line.
    EXPECT_EQ(std::count(env.begin(), env.end(), '\n'), 6) << c.what;
  }
}

TEST(EnsureTelegrafDiskAccess, AddsTheServiceAccountToDisk) {
  // The account added to disk has the same name as the group found, so both names are tried.
  for (const char* group : {"telegraf", "_telegraf"}) {
    sys::FakeSystem fs;
    fs.groups.insert(group);
    ASSERT_FALSE(EnsureTelegrafDiskAccess(fs));
    EXPECT_EQ(fs.calls.back(), std::string("AddUserToGroup ") + group + " disk");
  }
}

// Disk access shares its group lookup with the environment file, which is why the error speaks of
// that file. No membership may be changed.
TEST(EnsureTelegrafDiskAccess, NoGroupNamesTheEnvironmentFile) {
  sys::FakeSystem fs;
  EXPECT_THAT(EnsureTelegrafDiskAccess(fs).message(),
              HasSubstr("refusing to write /etc/default/telegraf without a group"));
  EXPECT_FALSE(fs.called("AddUserToGroup"));
}

}  // namespace
}  // namespace kdr::machine

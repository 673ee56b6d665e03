/*
 * Exercises Resolve with a made-up environment and a captured diagnostic stream, so that neither
 * the real environment nor stderr takes part. Separate tests cover successful precedence, parse
 * errors and help requests, where the text written to the stream is checked along with the result.
 * The remaining tests pin the built-in defaults, the version and firstNonEmpty.
 */
#include "internal/config/config.h"

#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "internal/config/flags.h"

namespace kdr::config {
namespace {

Getenv envOf(std::map<std::string, std::string> vars) {
  // The map is captured by value because the returned lookup outlives the parameter.
  return [vars](const std::string& name) {
    auto it = vars.find(name);
    return it == vars.end() ? std::string() : it->second;
  };
}

const std::string defBase(DefaultBaseURL);
const std::string defAdmin(DefaultAdminURL);

// An empty variable falls back to the default, but an empty flag value does not fall back to the
// environment. The rows that stop early also show that flags after the stopping point are left
// unread, not reported as errors.
TEST(Resolve, FlagThenEnvironmentThenDefault) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string wantBase, wantAdmin;
  } cases[] = {
      {"defaults", {}, {}, defBase, defAdmin},
      {"environment", {}, {{"KDR_BASE_URL", "https://b.test"}, {"KDR_ADMIN_URL", "https://a.test/x"}},
       "https://b.test", "https://a.test/x"},
      {"empty environment counts as unset", {}, {{"KDR_BASE_URL", ""}, {"KDR_ADMIN_URL", ""}},
       defBase, defAdmin},
      {"flag beats environment", {"--base-url", "https://flag.test"},
       {{"KDR_BASE_URL", "https://env.test"}}, "https://flag.test", defAdmin},
      {"one dash and equals", {"-base-url=https://one.test", "-admin-url", "https://adm.test"}, {},
       "https://one.test", "https://adm.test"},
      {"two dashes and equals", {"--admin-url=https://adm.test/"}, {}, defBase, "https://adm.test/"},
      {"value kept unchanged", {"--base-url", "not a url//"}, {}, "not a url//", defAdmin},
      {"empty value by equals", {"--base-url="}, {{"KDR_BASE_URL", "https://env.test"}}, "", defAdmin},
      {"value may start with a dash", {"--base-url", "-x"}, {}, "-x", defAdmin},
      {"later flag wins", {"--base-url", "https://1.test", "--base-url", "https://2.test"}, {},
       "https://2.test", defAdmin},
      {"stops at first non-flag", {"run-step", "--base-url", "https://late.test"}, {}, defBase, defAdmin},
      {"stops at lone dash", {"-", "--base-url", "https://late.test"}, {}, defBase, defAdmin},
      {"double dash ends flags", {"--", "--bogus"}, {}, defBase, defAdmin},
  };
  for (const auto& c : cases) {
    std::ostringstream diag;
    auto cfg = Resolve(c.args, envOf(c.env), diag);
    // ASSERT ends the test here, since reading the config of a failed result below would be
    // invalid.
    ASSERT_TRUE(cfg.has_value()) << c.name << ": " << cfg.error().message();
    EXPECT_EQ(cfg->BaseURL, c.wantBase) << c.name;
    EXPECT_EQ(cfg->AdminURL, c.wantAdmin) << c.name;
    // A successful parse must write nothing to the diagnostic stream.
    EXPECT_EQ(diag.str(), "") << c.name;
  }
}

TEST(Resolve, BadArgumentsReturnParserErrorAfterUsage) {
  struct Case {
    std::vector<std::string> args;
    // This text is expected twice: as the returned error's message and as the first line of the
    // diagnostic. It repeats the dashes as they were typed, but leaves out a value attached to an
    // unknown flag.
    std::string wantErr;
  } cases[] = {
      {{"--bogus"}, "unknown flag --bogus"},
      {{"-bogus=1", "--base-url", "x"}, "unknown flag -bogus"},
      {{"--base-url"}, "flag needs an argument: --base-url"},
      {{"---base-url", "x"}, "bad flag syntax: ---base-url"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    std::ostringstream diag;
    auto cfg = Resolve(c.args, envOf({}), diag);
    ASSERT_FALSE(cfg.has_value()) << c.wantErr;
    EXPECT_EQ(cfg.error().message(), c.wantErr);
    // rfind with position 0 can match only at the start, so this is a prefix test; the flag
    // listing after the usage line is not compared here.
    EXPECT_EQ(diag.str().rfind(c.wantErr + "\nUsage of kdr-install:\n", 0), 0u) << diag.str();
  }
}

TEST(Resolve, HelpRequestPrintsUsageWithEnvironmentDefaults) {
  for (std::string arg : {"-h", "--help", "-help", "--h"}) {
    std::ostringstream diag;
    auto cfg = Resolve({"--admin-url", "https://adm.test", arg}, envOf({{"KDR_BASE_URL", "https://env.test"}}),
                       diag);
    ASSERT_FALSE(cfg.has_value()) << arg;
    // Help comes back as an error that matches ErrHelp, so a caller can tell it from a bad
    // argument.
    EXPECT_TRUE(is(cfg.error(), ErrHelp)) << arg;
    // The listing shows the defaults after the environment, not the flags given.
    EXPECT_EQ(diag.str(),
              "Usage of kdr-install:\n"
              "  --base-url string\n"
              "        KDR backend API base URL (default \"https://env.test\")\n"
              "  --admin-url string\n"
              "        KDR frontend admin URL (default \"" + defAdmin + "\")\n")
        << arg;
  }
}

TEST(Resolve, DefaultsAreHttpsWithAdminPath) {
  EXPECT_EQ(defBase.rfind("https://", 0), 0u);
  EXPECT_EQ(defBase.find('/', 8), std::string::npos);
  EXPECT_EQ(defAdmin.rfind("https://", 0), 0u);
  EXPECT_TRUE(defAdmin.ends_with("/admin/machines"));
  // Version comes from the build's KDR_VERSION, so this literal has to change along with it.
  EXPECT_EQ(Version, "0.12.0");
}

TEST(FirstNonEmpty, PicksFirstOrEmpty) {
  EXPECT_EQ(firstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  EXPECT_EQ(firstNonEmpty({}), "");
}

}  // namespace
}  // namespace kdr::config

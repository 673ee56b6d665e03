/*
 * Runs the fetcher against a real mock backend and checks the files on disk, the requests the
 * backend logged and the errors returned. Each test starts a backend through start(), with
 * optional fault arguments, and only then calls fetch(), which takes its default URL from that
 * backend. SetUp and TearDown give every test its own temporary tree.
 */
#include "internal/mesh/fetch.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tools/mock-backend/launcher.h"

namespace kdr::mesh {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A mock backend serving an agent and its settings, and an empty download directory.
struct MeshDownload : ::testing::Test {
  fs::path files, dest;
  std::unique_ptr<mock::MockBackend> backend;
  Context ctx;
  Fetcher fetcher = NewFetcher();

  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "mesh-fetch-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so the template has to be a writable string and not
    // a temporary path's constant text.
    fs::path root = ::mkdtemp(tmpl.data());
    files = root / "files";
    // Only the path is set here; the directory does not exist until a download makes it.
    dest = root / "meshagent";
    fs::create_directories(files);
    std::ofstream(files / "meshagent") << "agent-bytes";
    std::ofstream(files / "meshagent.msh") << "MeshName=test\n";
  }
  // The parent of `files` is the temporary root, so this removes the served files and the
  // downloads together.
  void TearDown() override { fs::remove_all(files.parent_path()); }

  // Returns void because gtest's ASSERT macros can only be used in functions that do.
  void start(std::vector<std::string> extra = {}) {
    auto b = mock::startServing(files.string(), extra);
    ASSERT_TRUE(b) << b.error().message();
    // Replacing the pointer destroys the backend of an earlier start(), which lets a loop start
    // one per case.
    backend = std::move(*b);
  }

  Result<FetchResult> fetch(const std::string& credential = "mock-credential", std::string base = "") {
    if (base.empty()) base = backend->url();
    return fetcher.Fetch(ctx, base, "amd64", credential, dest.string());
  }

  std::string requests() { return mock::requestLog(*backend); }
};

TEST_F(MeshDownload, StoresAnExecutableAgentBesideItsSettings) {
  start();
  auto got = fetch();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->AgentPath, (dest / "meshagent").string());
  EXPECT_EQ(got->MshPath, (dest / "meshagent.msh").string());
  EXPECT_EQ(fs::status(got->AgentPath).permissions() & fs::perms::all, static_cast<fs::perms>(0755));
  std::ifstream msh(got->MshPath);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(msh), {}), "MeshName=test\n");
  EXPECT_THAT(requests(), HasSubstr("\"/machine/v1/mesh-agent?arch=amd64\""));
}

TEST_F(MeshDownload, BaseURLIsUsedAsConfigured) {
  start();
  // Whatever the backend makes of the path, the request carries both slashes.
  (void)fetch("mock-credential", backend->url() + "/");
  EXPECT_THAT(requests(), HasSubstr("\"//machine/v1/mesh-agent?arch=amd64\""));
}

TEST_F(MeshDownload, NotProvisionedAnswersBecomeErrNoMesh) {
  struct Case {
    const char* fault;
    bool agentKept;  // the agent arrived before the settings failed
  } cases[] = {
      {"/machine/v1/mesh-agent=404", false},
      {"/machine/v1/mesh-agent=502", false},
      {"/machine/v1/mesh-agent=503", false},
      {"/machine/v1/mesh-agent/settings=404", true},
  };
  fetcher.MaxRetries = 1;  // one retry with a 1 s back-off keeps the 5xx cases short
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    // Clearing the downloads makes the agentKept check below speak for this case alone, not for a
    // file an earlier case left.
    fs::remove_all(dest);
    start({"--fault", c.fault});
    auto got = fetch();
    ASSERT_FALSE(got);
    // Identity and text are both checked: a wrapped or rebuilt error could carry similar words and
    // still not match ErrNoMesh.
    EXPECT_TRUE(is(got.error(), ErrNoMesh)) << got.error().message();
    EXPECT_EQ(got.error().message(), "mesh agent not available");
    EXPECT_EQ(fs::exists(dest / "meshagent"), c.agentKept);
    if (c.agentKept) {
      EXPECT_EQ(fs::status(dest / "meshagent").permissions() & fs::perms::all, static_cast<fs::perms>(0755));
    }
  }
}

TEST_F(MeshDownload, OtherFailuresNameTheFile) {
  start({"--fault", "/machine/v1/mesh-agent/settings=403"});
  // The wrong credential is refused on the agent request, so the 403 set up for the settings is
  // not reached yet.
  auto unauthorized = fetch("wrong-credential");
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().message(), "downloading meshagent: download failed: server returned HTTP status 401");
  EXPECT_FALSE(is(unauthorized.error(), ErrNoMesh));
  // The status error must still be found beneath the "downloading meshagent" text that fetchOne
  // puts in front.
  ASSERT_NE(as<download::StatusError>(unauthorized.error()), nullptr);
  EXPECT_EQ(as<download::StatusError>(unauthorized.error())->Code, 401);

  // With the right credential the agent arrives and the settings request meets the 403, so the
  // message names the second file.
  auto forbidden = fetch();
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(forbidden.error().message(),
            "downloading meshagent.msh: download failed: server returned HTTP status 403");
}

}  // namespace
}  // namespace kdr::mesh

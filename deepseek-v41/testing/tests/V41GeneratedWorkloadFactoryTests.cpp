// The workload factory of a generated artifact: its one known release is the index's source and its
// Engram constants are the generator's; an index without a source is refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "deepseek-v41/testing/V41GeneratedWorkloadFactory.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane {
namespace {

using v41testing::goodArtifact;
using v41testing::goodPlan;

TEST(V41GeneratedWorkloadFactory, KnowsTheIndexSourceAndTheGeneratedEngramConstants) {
    const DeepSeekV41ArtifactWorkloadFactory factory = v41testing::generatedWorkloadFactory(goodArtifact());
    ASSERT_EQ(factory.knownReleases.size(), 1u);
    EXPECT_EQ(factory.knownReleases.front().sourceRepository, goodPlan().sourceRepository);
    EXPECT_EQ(factory.knownReleases.front().sourceRevision, goodPlan().sourceRevision);
    EXPECT_EQ(factory.engramConstants, v41testing::readGeneratedEngram(goodArtifact()).constants);
    EXPECT_NE(factory.engramConstants, DeepSeekV41EngramConstants::published());
    // Everything else as the runner's default factory.
    EXPECT_TRUE(factory.requiresRuntimeAuthority());
    EXPECT_FALSE(factory.sessionOptions().has_value());
    EXPECT_EQ(factory.instruments, DeepSeekV41Instruments::off);
}

TEST(V41GeneratedWorkloadFactory, AnIndexWithoutASourceIsRefused) {
    const TemporaryFolder folder("v41-generated-factory-");
    const std::filesystem::path path(folder.path());
    std::filesystem::copy_file(goodArtifact() / "generator.json", path / "generator.json");
    nlohmann::json index = parseBoundedJSON<nlohmann::json>(v41testing::fileText(goodArtifact() / "index.json"));
    index.erase("source_repo");
    writeFileAtomically((path / "index.json").string(), std::string_view(index.dump()));
    EXPECT_THROW(v41testing::generatedWorkloadFactory(path), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane

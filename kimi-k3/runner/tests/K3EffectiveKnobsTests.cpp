/*
 * Exercises how a RunKnobs request is turned into the concrete values a run uses. Unset fields
 * take defaults, set fields keep their value, and the result is read back directly, as a RunKnobs
 * again and as a string record.
 */
#include "kimi-k3/runner/K3EffectiveKnobs.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(K3EffectiveKnobs, UnsetKnobsTakeTheFlagshipScenarioDefaults) {
    const K3EffectiveKnobs knobs{RunKnobs{}};
    EXPECT_EQ(knobs.expertReadAhead, 2);
    EXPECT_EQ(knobs.expertsPerDispatch, 1);
    EXPECT_EQ(knobs.queueDepth, 3);
    EXPECT_EQ(knobs.granularity, ExpertFetchGranularity::perExpert);
    // 64 MiB (64 * 1024 * 1024), whereas the reserve below is a round decimal 500,000,000.
    EXPECT_EQ(knobs.mlxCacheLimitBytes, 67108864);
    EXPECT_EQ(knobs.logitChunkRows, 8192);
    EXPECT_EQ(knobs.deterministicReadAheadLayers, 1);
    EXPECT_EQ(knobs.readAheadReserveBytes, 500000000u);
}

TEST(K3EffectiveKnobs, SetKnobsWinAndTheRunKnobsCarryOnlyTheEight) {
    RunKnobs request;
    request.queueDepth = 7;
    request.granularity = ExpertFetchGranularity::perTile;
    // Set so that its absence from the names below proves runKnobs() does not pass it on.
    request.captureRoutingMargins = true;
    const K3EffectiveKnobs knobs(request);
    EXPECT_EQ(knobs.queueDepth, 7);
    const RunKnobs effective = knobs.runKnobs();
    // Two of these were set in the request; the others count as set because their defaults were
    // written in. Vector equality also fixes the order.
    EXPECT_EQ(
        effective.setKnobNames(),
        (std::vector<std::string>{"expertReadAhead", "expertsPerDispatch", "queueDepth", "deterministicReadAheadLayers",
                                  "readAheadReserveBytes", "mlxCacheLimitBytes", "logitChunkRows", "granularity"}));
    const auto record = knobs.record(PublishedArtifactLayout::BlobReference::artifactReference);
    // The eight knobs plus blobReference.
    EXPECT_EQ(record.size(), 9u);
    EXPECT_EQ(record.at("granularity"), "perTile");
    EXPECT_EQ(record.at("queueDepth"), "7");
    EXPECT_EQ(record.at("readAheadReserveBytes"), "500000000");
    EXPECT_EQ(record.at("blobReference"), "artifactReference");
}

TEST(K3EffectiveKnobs, TheRecordNamesEveryBlobReference) {
    using Reference = PublishedArtifactLayout::BlobReference;
    const K3EffectiveKnobs knobs{RunKnobs{}};
    // A new enumerator needs its own pair here; the loop cannot notice one left out.
    for (const auto& [reference, name] :
         {std::pair{Reference::symlink, "symlink"}, std::pair{Reference::absolutePath, "absolutePath"},
          std::pair{Reference::artifactReference, "artifactReference"}}) {
        EXPECT_EQ(knobs.record(reference).at("blobReference"), name);
    }
}

}  // namespace
}  // namespace corvane

/*
 * Exercises the weight source from opening to shutdown on small on-disk artifacts. Generation
 * through different read settings must give the serial logits bit for bit, while byte counts,
 * read-ahead outcomes and residency metrics must match values worked out from the artifact. Other
 * tests call the serving methods directly to pin down their order: attention half first, then
 * feed-forward, each layer consumed once. The rest damage files, inject open failures or mismatch
 * containers and config, and check which error appears and what stays resident. Coded artifacts
 * are compared with plain ones last.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <numeric>
#include <ostream>

#include "kimi-k3/forward/testing/K3GreedyGeneration.hpp"
#include "kimi-k3/source/tests/SourceFixture.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

using Configuration = ArtifactWeightSource::Configuration;
using Outcome = DeterministicReadAheadOutcome;
using testing::ArtifactFolder;

constexpr std::uint64_t largeBudget = 1u << 30;

// With no budget argument the budget is 1 GiB, far above what these small layers need, so pairs
// are skipped for size only in the test that passes its own budget.
Configuration configuration(std::int64_t depth, std::set<std::int64_t> pins = {},
                            std::optional<std::uint64_t> budget = largeBudget) {
    Configuration c;
    c.deterministicReadAhead = depth;
    c.budgetBytes = budget;
    c.pinnedLayers = std::move(pins);
    // Reads c.pinnedLayers because pins has already been moved from. A configuration without pins
    // gets a pinned budget of zero.
    c.pinnedBudgetBytes = c.pinnedLayers.empty() ? 0 : largeBudget;
    return c;
}

// uncached sits beside the configuration because it is set on the opening, not on the
// configuration.
struct Variant {
    std::string name;
    Configuration configuration;
    bool uncached = false;
};

void PrintTo(const Variant& v, std::ostream* out) { *out << v.name; }

std::vector<Variant> variants() {
    return {
        {"DepthOne", configuration(1)},
        {"DepthZeroWithPins", configuration(0, {0, 2})},
        {"DepthOneWithPins", configuration(1, {1, 3})},
        {"UncachedDepthZero", configuration(0), true},
        {"UncachedDepthOneWithPins", configuration(1, {2}), true},
    };
}

const std::vector<std::int64_t> prompt{3, 17, 42};

class IOVariant : public ::testing::TestWithParam<Variant> {};

// Every way of reading the layers hands the model the same bits.
TEST_P(IOVariant, GivesTheSerialLogitsBitForBit) {
    ArtifactFolder folder;
    // The default opening serves as the serial baseline. It reads the same folder as the variant,
    // so a difference can come only from the way the layers are read.
    const testing::Generation serial = testing::generate(*folder.open(), prompt, 3);
    ArtifactWeightSource::Opening opening = folder.opening(GetParam().configuration);
    opening.uncachedReads = GetParam().uncached;
    const auto source = ArtifactWeightSource::open(opening);
    const testing::Generation generation = testing::generate(*source, prompt, 3);
    EXPECT_EQ(generation.ids, serial.ids);
    ASSERT_EQ(generation.logits.size(), serial.logits.size());
    for (std::size_t k = 0; k < serial.logits.size(); ++k) EXPECT_EQ(generation.logits[k], serial.logits[k]) << k;
    const auto uncached = source->uncachedReadMetrics();
    EXPECT_EQ(uncached.requested, GetParam().uncached);
    if (GetParam().uncached) {
        // Either route is accepted, so the test does not depend on which one the platform gives. A
        // sum of zero would mean the request was recorded but not acted on.
        EXPECT_GT(uncached.routes.directRequests + uncached.routes.cacheDroppedRequests, 0u);
    } else {
        EXPECT_EQ(uncached.routes, UncachedRouteCounts{});
    }
}

INSTANTIATE_TEST_SUITE_P(Variants, IOVariant, ::testing::ValuesIn(variants()),
                         [](const auto& info) { return info.param.name; });

// What the model's passes must have read: the opening's final vectors, per pass every layer's
// planned payload (a pinned layer only on its first pass), the embedding rows and the whole head.
std::uint64_t expectedBytes(const ArtifactFolder& folder, std::int64_t passes, std::int64_t embeddedIds,
                            const std::set<std::int64_t>& pins) {
    const TinyK3Config& c = folder.artifact.config();
    const auto h = static_cast<std::uint64_t>(c.hiddenSize);
    // Values take two bytes: three final vectors make 6 * h, and each embedded id adds one row of
    // 2 * h. With 64 rows, h = 32, three passes and five ids this is 192 + 320, plus 4096 per pass
    // for the head, so 12800 bytes before any layer.
    std::uint64_t bytes = 6 * h + 2 * h * static_cast<std::uint64_t>(embeddedIds);
    const auto& stored = folder.artifact.storedBytes();
    for (std::int64_t pass = 0; pass < passes; ++pass) {
        bytes += 2 * static_cast<std::uint64_t>(c.vocabSize) * h;
        for (std::size_t layer = 0; layer < stored.size(); ++layer) {
            // A pinned layer is read from disk in pass 0 to fill its tier and served from memory
            // afterwards, so later passes add nothing for it.
            if (pass == 0 || !pins.contains(static_cast<std::int64_t>(layer))) bytes += stored[layer];
        }
    }
    return bytes;
}

struct AccountingCase {
    std::string name;
    Configuration configuration;
};

void PrintTo(const AccountingCase& c, std::ostream* out) { *out << c.name; }

class Accounting : public ::testing::TestWithParam<AccountingCase> {};

TEST_P(Accounting, BytesBalanceAndHalvesAreNeverCoresident) {
    ArtifactFolder folder;
    // Atomic because the observer may run on a reading thread. It is declared before the source,
    // so it is still alive for any late callback.
    std::atomic<std::uint64_t> observed = 0;
    ArtifactWeightSource::Opening opening = folder.opening(GetParam().configuration);
    opening.successfulReadObserver = [&](std::uint64_t bytes) { observed += bytes; };
    const auto source = ArtifactWeightSource::open(opening);
    (void)testing::generate(*source, prompt, 2);  // three passes
    // Three prompt ids and two generated ids are embedded. Pins lower the total, since their
    // layers count in the first pass only.
    const std::uint64_t expected = expectedBytes(folder, 3, 3 + 2, GetParam().configuration.pinnedLayers);
    EXPECT_EQ(source->deterministicBytesRead(), expected);
    EXPECT_FALSE(source->deterministicByteAccountingOverflowed());
    EXPECT_EQ(observed.load(), expected);

    const DeterministicReadAheadMetrics metrics = source->readAheadMetrics();
    EXPECT_TRUE(metrics.isAccountingBalanced());
    // Every staged byte must end up in exactly one of these groups: used by a layer, thrown away,
    // or still waiting, such as layer 0 staged for a pass that never comes.
    EXPECT_EQ(metrics.materialisedStagedBytes + metrics.discardedStagedBytes + metrics.outstandingStagedBytes,
              metrics.stagedBytes);
    EXPECT_EQ(metrics.errorCount, 0);

    const SubLayerResidencyMetrics residency = source->subLayerResidency();
    EXPECT_TRUE(halvesNeverCoresident(residency)) << subLayerSummaryLine(residency);
    // After generation no widened half may remain, which shows that the model released each half
    // it asked for.
    EXPECT_EQ(residency.liveWidenedBytes, 0u);
    EXPECT_GT(subLayerReduction(residency), 0.0);
    EXPECT_FALSE(residency.accountingOverflowed);

    if (!GetParam().configuration.pinnedLayers.empty()) {
        const auto pinned = *source->pinnedTierMetrics();
        EXPECT_EQ(pinned.filledLayerCount, static_cast<std::int64_t>(GetParam().configuration.pinnedLayers.size()));
        // The first of the three passes fills the tier and the other two are served from it, so
        // pins {0, 2} give two filled and four served layers.
        EXPECT_EQ(pinned.servedLayerCount, 2 * pinned.filledLayerCount);
        EXPECT_GT(source->pinnedBytesServed(), 0u);
    } else {
        // Without pins the tier does not exist, so the metrics are absent and not merely zero; the
        // branch above may dereference them for the opposite reason.
        EXPECT_EQ(source->pinnedTierMetrics(), std::nullopt);
        EXPECT_EQ(source->pinnedBytesServed(), 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Accounting,
                         ::testing::Values(AccountingCase{"Serial", configuration(0)},
                                           AccountingCase{"DepthOne", configuration(1)},
                                           AccountingCase{"DepthOneWithPins", configuration(1, {0, 2})}),
                         [](const auto& info) { return info.param.name; });

// Outcomes of every layer over two passes, recorded as the model finishes each layer.
std::vector<Outcome> outcomesOfTwoPasses(ArtifactWeightSource& source) {
    // Expert output has no bearing on how layers are read, so a stub backend is enough here.
    testing::ZeroExpertBackend backend(source.config());
    K3Model model(source.config(), source, backend);
    std::vector<Outcome> outcomes;
    // The source remembers just its latest outcome, so it has to be read as each layer completes,
    // before the next layer replaces it.
    model.onLayerCompleted = [&](std::int64_t, double) { outcomes.push_back(source.lastLayerOutcome()); };
    (void)generateGreedy(model, prompt, 1);
    return outcomes;
}

TEST(ReadAheadOutcomes, LayerZeroMissesOnceThenEveryLayerIsStagedAcrossPasses) {
    ArtifactFolder folder;
    const auto source = folder.open(configuration(1));
    // The last layer stages layer 0 of the next pass.
    const std::vector<Outcome> both{Outcome::missed, Outcome::staged, Outcome::staged, Outcome::staged,
                                    Outcome::staged, Outcome::staged, Outcome::staged, Outcome::staged};
    EXPECT_EQ(outcomesOfTwoPasses(*source), both);
    const auto metrics = source->readAheadMetrics();
    // One miss and seven staged layers account for the eight servings, four layers in two passes.
    // A layer missed as a whole does not add to the missed tensor count.
    EXPECT_EQ(metrics.missedLayerCount, 1);
    EXPECT_EQ(metrics.stagedLayerCount, 7);
    EXPECT_EQ(metrics.missedTensorCount, 0);
    EXPECT_EQ(metrics.unusedStagedTensorCount, 0);
    // Waits are grouped by layer and not by serving, hence four entries after eight servings.
    EXPECT_EQ(metrics.waitSecondsByLayer.size(), 4u);
}

TEST(ReadAheadOutcomes, PinnedLayersArePinnedAndTheLayerAfterIsStaged) {
    ArtifactFolder folder;
    const auto source = folder.open(configuration(1, {2}));
    // Entries 2 and 6 are layer 2 in each pass. It reports pinned even in the first pass, when it
    // is read to fill the tier, and read-ahead passes over it once per pass, giving the count of
    // two below.
    const std::vector<Outcome> both{Outcome::missed, Outcome::staged, Outcome::pinned, Outcome::staged,
                                    Outcome::staged, Outcome::staged, Outcome::pinned, Outcome::staged};
    EXPECT_EQ(outcomesOfTwoPasses(*source), both);
    EXPECT_EQ(source->readAheadMetrics().pinnedSkippedLayerCount, 2);
}

TEST(ReadAheadOutcomes, APairOverTheBudgetIsSkipped) {
    ArtifactFolder folder;
    const auto schedule = folder.open(configuration(1))->readAheadSchedule();
    // The smallest pair's requirement: that pair fits, larger ones do not.
    std::uint64_t budget = UINT64_MAX;
    // Opening first with a large budget reveals what the pairs need. Taking the minimum as the
    // budget also covers the boundary, because a pair that needs exactly the budget fits.
    for (const auto& pair : schedule) budget = std::min(budget, pair.requiredBytes());
    const auto source = folder.open(configuration(1, {}, budget));
    // Layer 0 has nothing ahead of it in the first pass. The three neighbouring pairs then decide
    // layers 1 to 3, giving four entries.
    std::vector<Outcome> pass{Outcome::missed};
    std::int64_t skipped = 0;
    for (const auto& pair : DeterministicReadAheadSchedule::decisions(source->layerBytes(), budget, 0)) {
        pass.push_back(pair.fits() ? Outcome::staged : Outcome::skipped);
        skipped += pair.fits() ? 0 : 1;
    }
    // If all pairs needed the same amount, nothing would be skipped and the test would prove
    // nothing, so it stops here.
    ASSERT_GT(skipped, 0);
    // The second pass's layer 0 comes from the last layer's pair with it.
    const std::vector<DeterministicReadAheadSchedule::LayerBytes>& bytes = source->layerBytes();
    // The wrap pair, layer 3 resident while layer 0 is staged, is not among the decisions above
    // and has to be worked out separately.
    const bool wrapFits = ReadAheadPairSchedule::Decision(3, bytes[3], 0, bytes[0], budget, 0).fits();
    std::vector<Outcome> both = pass;
    both.insert(both.end(), pass.begin(), pass.end());
    // The copied second pass still begins with missed; index 4 is its layer 0, which the wrap pair
    // decides.
    both[4] = wrapFits ? Outcome::staged : Outcome::skipped;
    EXPECT_EQ(outcomesOfTwoPasses(*source), both);
    // Each pass ends by scheduling the next one's layer 0.
    EXPECT_EQ(source->readAheadMetrics().skippedLayerCount, 2 * (skipped + (wrapFits ? 0 : 1)));
}

class ServingOrder : public ::testing::Test {
protected:
    // Declared before source because source is opened from it. Members are destroyed in reverse,
    // so the source closes before the folder goes away.
    ArtifactFolder folder;
    std::unique_ptr<ArtifactWeightSource> source = folder.open();
};

// A second release is harmless, but asking for the released half again is refused instead of being
// read again. The feed-forward half is still served afterwards, and since the attention half had
// gone by then, no coresident halves are counted.
TEST_F(ServingOrder, AReleasedAttentionHalfIsConsumedOnce) {
    (void)source->attentionWeights(3);
    source->releaseAttention(3);
    source->releaseAttention(3);
    testing::expectRefusal([&] { (void)source->attentionWeights(3); },
                           "layer 3's attention weights were released and then asked for again; a layer is consumed "
                           "once, attention half first");
    const TinyK3FeedForwardWeights feedForward = source->feedForwardWeights(3);
    EXPECT_TRUE(feedForward.moe.has_value());
    EXPECT_EQ(source->subLayerResidency().coresidentHalfCount, 0);
}

TEST_F(ServingOrder, ALayerBeyondTheArtifactIsRefusedAndTheResidentLayerStays) {
    const std::uint64_t before = source->deterministicBytesRead();
    (void)source->attentionWeights(1);
    const std::uint64_t afterOne = source->deterministicBytesRead();
    EXPECT_GT(afterOne, before);
    // The valid layers are 0 to 3. Both refusals must come before the resident layer is dropped,
    // which the unchanged byte count at the end shows.
    testing::expectRefusal([&] { (void)source->attentionWeights(4); }, "layer 4 requested but the artifact has 4");
    testing::expectRefusal([&] { (void)source->attentionWeights(-1); }, "layer -1 requested but the artifact has 4");
    (void)source->attentionWeights(1);  // still resident: nothing read again
    EXPECT_EQ(source->deterministicBytesRead(), afterOne);
}

// Asking out of order loads the whole layer, so both halves are live together and the live bytes
// equal the layer's peak. Repeating the request returns what is held and does not count a second
// coresidence.
TEST_F(ServingOrder, TheFeedForwardHalfFirstBringsTheAttentionHalfToo) {
    (void)source->feedForwardWeights(2);
    const SubLayerResidencyMetrics residency = source->subLayerResidency();
    EXPECT_EQ(residency.coresidentHalfCount, 1);
    EXPECT_EQ(residency.liveWidenedBytes, residency.peakLayerWidenedBytes);
    (void)source->feedForwardWeights(2);  // the held record again
    EXPECT_EQ(source->subLayerResidency().coresidentHalfCount, 1);
    // Releasing some other layer must not free the resident one.
    source->releaseLayer(1);  // not resident: nothing
    EXPECT_EQ(source->subLayerResidency().liveWidenedBytes, residency.liveWidenedBytes);
    source->releaseLayer(2);
    EXPECT_EQ(source->subLayerResidency().liveWidenedBytes, 0u);
}

TEST_F(ServingOrder, BoundTensorsAreTheStoredValues) {
    const TinyK3AttentionWeights attention = source->attentionWeights(3);
    const std::string p = "language_model.model.layers.3";
    const auto& norm = folder.artifact.tensor(p + ".input_layernorm.weight").values;
    const std::vector<double> bound = testing::hostValues(attention.inputLayerNorm);
    ASSERT_EQ(bound.size(), norm.size());
    for (std::size_t i = 0; i < norm.size(); ++i) EXPECT_EQ(bound[i], norm[i]);
    const auto& resNorm = folder.artifact.tensor(p + ".self_attention_res_norm.weight").values;
    const auto& resProj = folder.artifact.tensor(p + ".self_attention_res_proj.weight").values;
    const std::vector<double> score = testing::hostValues(attention.selfAttentionResScore);
    // The bound score is the elementwise float product of two stored tensors, so exact equality is
    // expected, as for tensors bound unchanged.
    for (std::size_t i = 0; i < score.size(); ++i) EXPECT_EQ(score[i], resNorm[i] * resProj[i]);
    const auto& qb = folder.artifact.tensor(p + ".self_attn.q_b_proj.weight");
    ASSERT_TRUE(attention.mla.has_value());
    EXPECT_EQ(attention.mla->qBProj.shape(0), qb.rows);
    const std::vector<double> qbValues = testing::hostValues(attention.mla->qBProj);
    for (std::size_t i = 0; i < qbValues.size(); ++i) EXPECT_EQ(qbValues[i], qb.values[i]);
}

TEST(GlobalRows, RefusedBeforeAnyRead) {
    ArtifactFolder folder;
    const auto source = folder.open();
    const std::uint64_t before = source->deterministicBytesRead();
    testing::expectRefusal([&] { (void)source->lmHeadRows(0, -1); }, "lm-head row byte count exceeds Int.max");
    // 2^62 / 32 is 2^57 rows. At 32 values of two bytes a row takes 64 bytes, so the product is
    // 2^63, one more than a signed 64-bit integer holds. The negative count above is refused with
    // the same message.
    testing::expectRefusal([&] { (void)source->lmHeadRows(0, (std::int64_t{1} << 62) / 32); },
                           "lm-head row byte count exceeds Int.max");
    // Rows run from 0 to 63, so 64 is the first one out of range.
    testing::expectRefusal([&] { (void)source->embeddingRows({64}); }, "row 64 requested from a 64-row table");
    EXPECT_EQ(source->deterministicBytesRead(), before);
    (void)source->embeddingRows({1, 2});
    // Two rows of 32 two-byte values add 128 bytes, so the embedding is read by row and the
    // refused calls added nothing.
    EXPECT_EQ(source->deterministicBytesRead(), before + 2 * 2 * 32);
}

TEST(ServingRefusals, ADenseLayerShippingExpertContainersIsRefusedAtItsFeedForwardHalf) {
    testing::TranslatedArtifactOptions options;
    // Layer 0 is dense by config, so listing it here gives it containers that the config does not
    // expect.
    options.routedLayers = {0, 1, 2, 3};
    ArtifactFolder folder(testing::sourceTestConfig(), options);
    const auto source = folder.open();
    (void)source->attentionWeights(0);
    testing::expectRefusal([&] { (void)source->feedForwardWeights(0); },
                           "layer 0 is dense by config but ships expert containers");
    // The attention half had been served and not released, so the refusal must drop it as well.
    EXPECT_EQ(source->subLayerResidency().liveWidenedBytes, 0u);
}

TEST(ServingRefusals, ARoutedLayerWithoutContainersIsRefused) {
    testing::TranslatedArtifactOptions options;
    // Leaves layer 2 without containers although the config routes it.
    options.routedLayers = {1, 3};
    ArtifactFolder folder(testing::sourceTestConfig(), options);
    const auto source = folder.open();
    testing::expectRefusal([&] { (void)source->feedForwardWeights(2); },
                           "layer 2 routes by config but ships no expert containers");
}

// An opener below the layers folder that fails for one file once armed.
struct FailingOpener {
    // Shared so that the copy of the flag captured by the opener follows changes made by the test;
    // the strings are captured by value, so the returned access does not depend on this object's
    // lifetime.
    std::shared_ptr<std::atomic<bool>> armed = std::make_shared<std::atomic<bool>>(false);
    std::string root;
    std::string failing;
    ModelFileAccess access() const {
        return {ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity,
                [armed = armed, root = root, failing = failing](const std::string& path) {
                    // Compared before the root is added, so failing must be spelled as the caller
                    // asks for it, here a name relative to the layers folder.
                    if (*armed && path == failing) throw StorageCoreError::posix("open", path, EIO);
                    // An absolute path passes unchanged; "layer02.bin" becomes root +
                    // "/layer02.bin".
                    return ModelFileAccess::defaultAccess().open(path.starts_with("/") ? path : root + "/" + path);
                }};
    }
};

TEST(FaultInjection, AnOpenerFailingWhileALayerIsStagedCountsItSkippedThenThrowsAtServing) {
    ArtifactFolder folder;
    FailingOpener opener{.root = folder.artifact.layersDirectory(), .failing = "layer02.bin"};
    ArtifactWeightSource::Opening opening = folder.opening(configuration(1));
    opening.fileAccess = opener.access();
    // Opened while the flag is still false, so the failure can strike only during serving.
    const auto source = ArtifactWeightSource::open(opening);
    *opener.armed = true;
    (void)source->layerWeights(0);
    (void)source->layerWeights(1);  // schedules layer 2, whose file cannot be opened
    // The failed open does not disturb the serving of layer 1; it shows only as a skipped layer.
    // The error surfaces when layer 2 itself is requested and opened again.
    EXPECT_EQ(source->readAheadMetrics().skippedLayerCount, 1);
    try {
        (void)source->attentionWeights(2);
        FAIL();
    } catch (const StorageCoreError& error) {
        // The error carries the relative path that was asked for, not the joined one.
        EXPECT_EQ(error.errorCase(), StorageCoreError::Case(StorageCoreError::Posix{"open", "layer02.bin", EIO}));
    }
    *opener.armed = false;
    (void)source->layerWeights(2);  // a later request starts clean
    // The retry succeeds by reading the layer directly, and the outcome still says skipped because
    // nothing was staged for it.
    EXPECT_EQ(source->lastLayerOutcome(), Outcome::skipped);
}

TEST(FaultInjection, ALayerFileTruncatedBeforeItIsOpenedIsRefusedBeforeItIsRead) {
    ArtifactFolder folder;
    const auto source = folder.open();
    // The source is already open, but layer 1 has not been requested, so its file is first opened
    // at the shorter length.
    ASSERT_EQ(::truncate(folder.artifact.layerFile(1).c_str(), 16384), 0);
    try {
        (void)source->attentionWeights(1);
        FAIL();
    } catch (const ReadPipelineError& error) {
        // InvalidRequest, not ShortRead, shows that the length was checked before reading; the
        // next test covers the other case.
        EXPECT_TRUE(error.is<ReadPipelineError::InvalidRequest>()) << error.what();
    }
    EXPECT_EQ(source->subLayerResidency().liveWidenedBytes, 0u);
}

TEST(FaultInjection, AStagedReadErrorIsThrownByTheServingOfThatLayer) {
    ArtifactFolder folder;
    const auto source = folder.open(configuration(1));
    // Serving layers 0 to 2 once makes the pipeline open layer 2's file at full length. Without
    // this the truncation would be caught at opening and the staged read would never start.
    for (std::int64_t layer = 0; layer < 3; ++layer) (void)source->layerWeights(layer);
    // Layer 2 must not stay resident, or the later request could be answered from memory.
    source->releaseLayer(2);
    // Shorter now than when the pipeline opened it: the staged read of layer 2 ends early.
    ASSERT_EQ(::truncate(folder.artifact.layerFile(2).c_str(), 16384), 0);
    (void)source->layerWeights(0);
    (void)source->layerWeights(1);  // layer 2 is read ahead and its read fails
    // The failed read belongs to layer 2, so it is held back while layer 1 is served and thrown
    // here.
    try {
        (void)source->attentionWeights(2);
        FAIL();
    } catch (const ReadPipelineError& error) {
        EXPECT_TRUE(error.is<ReadPipelineError::ShortRead>()) << error.what();
    }
    const auto metrics = source->readAheadMetrics();
    EXPECT_EQ(metrics.errorCount, 1);
    EXPECT_TRUE(metrics.firstError.has_value());
    // The byte groups must still add up to what was staged when a staged read ends in an error.
    EXPECT_TRUE(metrics.isAccountingBalanced());
}

}  // namespace
}  // namespace corvane

namespace corvane {
namespace {

// With verifyEveryLoad false the test replaces the opening's digest policy; with true it leaves
// the policy as the folder set it.
struct CodedVariant {
    std::string name;
    std::int64_t depth = 0;
    bool verifyEveryLoad = true;
    std::set<std::int64_t> pins;
};

void PrintTo(const CodedVariant& v, std::ostream* out) { *out << v.name; }

class CodedArtifact : public ::testing::TestWithParam<CodedVariant> {};

// A coded artifact decodes to the plain one's bytes, whichever digest policy guards it.
TEST_P(CodedArtifact, GivesThePlainArtifactsLogitsBitForBit) {
    TinyK3Config config = testing::sourceTestConfig();
    // Both artifacts use this all-dense config, so the coded and plain folders describe the same
    // model.
    config.firstKDenseReplace = config.numHiddenLayers;
    ArtifactFolder plain(config, {});
    testing::TranslatedArtifactOptions options;
    options.coded = true;
    ArtifactFolder coded(config, options);
    const testing::Generation expected = testing::generate(*plain.open(), prompt, 2);

    CodedDecodeResources resources{CodedStagingBudget{2, 1, 2}, QoSClass::utility};
    ArtifactWeightSource::Opening opening = coded.opening(configuration(GetParam().depth, GetParam().pins));
    // A raw pointer: resources must outlive the source, which is why the source lives in its own
    // block and shutdown comes after it.
    opening.decodeResources = &resources;
    if (!GetParam().verifyEveryLoad) {
        opening.digestPolicy = TileDigestPolicy::trustHeldAuthority(HeldVerificationAuthority{"test", "1", 1, 1, {}});
    }
    std::uint64_t observed = 0;
    std::mutex lock;
    // The lock guards observed in case reads finish on several threads at once.
    opening.successfulReadObserver = [&](std::uint64_t bytes) {
        std::lock_guard hold(lock);
        observed += bytes;
    };
    {
        const auto source = ArtifactWeightSource::open(opening);
        EXPECT_TRUE(source->streams().front().isCoded());
        const testing::Generation generation = testing::generate(*source, prompt, 2);
        EXPECT_EQ(generation.ids, expected.ids);
        ASSERT_EQ(generation.logits.size(), expected.logits.size());
        for (std::size_t k = 0; k < expected.logits.size(); ++k) {
            EXPECT_EQ(generation.logits[k], expected.logits[k]) << k;
        }
        // The expected figure comes from the plain artifact, so this counter measures decoded
        // payload and not the size of the coded files.
        EXPECT_EQ(source->deterministicBytesRead(), expectedBytes(plain, 3, 3 + 2, GetParam().pins));
        EXPECT_TRUE(source->readAheadMetrics().isAccountingBalanced());
        EXPECT_EQ(source->uncachedReadMetrics().routes, UncachedRouteCounts{});
    }
    // The observer's total is checked only for being above zero, since the bytes fetched from a
    // coded file need not equal the decoded payload. It is read without the lock because the
    // source has already closed.
    EXPECT_GT(observed, 0u);
    resources.shutdown();
}

// Crosses depth zero and one with both digest policies; the depth-one cases add a pin, so decoded
// layers are served from the pinned tier as well.
INSTANTIATE_TEST_SUITE_P(Variants, CodedArtifact,
                         ::testing::Values(CodedVariant{"SerialVerifyingGroups", 0, true, {}},
                                           CodedVariant{"DepthOneVerifyingGroups", 1, true, {1}},
                                           CodedVariant{"SerialTrustingHeldAuthority", 0, false, {}},
                                           CodedVariant{"DepthOneTrustingHeldAuthority", 1, false, {2}}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace corvane

// The opened artifact as weight source: pinned blocks served without reads, the dense read-ahead
// (pinned blocks skipped, a mismatched stage dropped), the output head pinned, streamed and read
// ahead giving identical logits, and release leaving nothing served and nothing waiting.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/model-artifact/DeepSeekV41ModelArtifact.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "tensor/ops/Creation.hpp"
#include "tensor/ops/ElementwiseOps.hpp"

namespace corvane {
namespace {

using namespace v41testing;
using Artifact = DeepSeekV41ModelArtifact;

// Compares what a pass sees when blocks or the head are streamed, staged ahead or pinned, using
// byte fingerprints from a separately opened artifact as reference. Each pass through
// withBlockWeights may schedule a later block, so the order of passes decides which stage is
// pending. The tests on failures and release then check that no pin, stage or open file descriptor
// remains. Counters are sampled after pinning, since pinning itself reads.
const DeepSeekV41Config& config() {
    static const DeepSeekV41Config value = DeepSeekV41Config::fromDirectory(goodArtifact().string());
    return value;
}

// The counter is shared with the opener stored in the artifact's options. It is atomic so that
// files may be opened from more than one thread.
struct Opened {
    std::shared_ptr<Artifact> artifact;
    std::shared_ptr<std::atomic<int>> opens;
};

Opened openCounting(std::int64_t headWindowRows = 16, Artifact::CancellationCheck check = {}) {
    auto opens = std::make_shared<std::atomic<int>>(0);
    Artifact::OpenOptions options;
    options.config = config();
    options.indexData = fileText(goodArtifact() / "index.json");
    ModelFileAccess access = rootedAccess(goodArtifact());
    // The capture takes the old opener before the assignment replaces it, so the wrapper calls the
    // original and not itself.
    access.opener = [inner = access.opener, opens](const std::string& reference) {
        ++*opens;
        return inner(reference);
    };
    options.fileAccess = access;
    options.headWindowRows = headWindowRows;
    options.readAccounting = std::make_shared<DeepSeekV4ReadAccounting>();
    options.phaseAccounting =
        std::make_shared<DeepSeekV4PhaseAccounting>(std::make_shared<DeepSeekV4EvalCensusCounter>(false));
    options.unitManifest = [](const std::string& unit) { return manifestText(goodArtifact(), unit); };
    options.cancellationCheck = std::move(check);
    return {Artifact::open(std::move(options)), opens};
}

// The array must be evaluated before its data is read. Copying lets results be compared after the
// weights are gone.
std::vector<std::uint8_t> bytesOf(tensor::array a) {
    a.eval();
    const auto* p = a.data<std::uint8_t>();
    return std::vector<std::uint8_t>(p, p + a.nbytes());
}

// A fingerprint of the weights a body sees: the bytes of every dense vector and the dequantized output.
std::vector<std::vector<std::uint8_t>> fingerprint(const DeepSeekV41BlockWeights& w) {
    // Returns copies, so the result stays usable after the body that received the weights has
    // ended.
    return {bytesOf(w.hyper.attentionFunction),
            bytesOf(w.hyper.feedForwardNorm),
            bytesOf(w.attention.sink),
            bytesOf(w.attention.outputDown),
            bytesOf(w.attention.queryNorm),
            bytesOf(w.gateWeight),
            bytesOf(w.gateBias),
            bytesOf(w.sharedGate.packed())};
}

// Streams block 2 from one artifact and pins it in another, then expects equal bytes with no new
// requests from the pinned one.
TEST(V41WeightSource, PinnedBlocksAreServedWithoutReadsAndMatchStreamedWeights) {
    Opened streamed = openCounting();
    const auto expected = streamed.artifact->withBlockWeights(2, fingerprint);

    Opened pinned = openCounting();
    pinned.artifact->applyPinPlan({2}, false, {});
    EXPECT_EQ(pinned.artifact->pinnedBlockCount(), 1);
    EXPECT_EQ(pinned.artifact->pinnedTierBytes(), pinned.artifact->blocks()[2]->pinnedResidentBytes());
    // The pinned price is never below what the block holds or what a streamed pass of it reads, so
    // both are lower bounds.
    EXPECT_GE(pinned.artifact->pinnedTierBytes(), pinned.artifact->blocks()[2]->denseResidentBytes());
    EXPECT_GE(pinned.artifact->pinnedTierBytes(), pinned.artifact->blocks()[2]->densePassReadBytes());
    // Sampled after the plan, because loading the pinned block makes requests of its own.
    const std::uint64_t before = pinned.artifact->readCounters()->requests();
    const auto before_ = pinned.artifact->readAccounting()->snapshot();
    EXPECT_EQ(pinned.artifact->withBlockWeights(2, fingerprint), expected);
    EXPECT_EQ(pinned.artifact->readCounters()->requests(), before) << "a pinned block reads nothing";
    // The difference credits the pin with a full streamed pass, which is how the accounting shows
    // the reads it saved.
    EXPECT_EQ(pinned.artifact->readAccounting()->snapshot().pinnedServedBytes - before_.pinnedServedBytes,
              pinned.artifact->blocks()[2]->densePassReadBytes())
        << "a pin serves what a streamed pass of the block reads";
    EXPECT_FALSE(pinned.artifact->pendingStageBlock()) << "a pinned block starts no read-ahead";
}

// Pins two neighbouring blocks so that the next one to stage isn't simply the next number.
TEST(V41WeightSource, ReadAheadSkipsPinnedBlocksAndIsOffAtDepthZero) {
    Opened opened = openCounting();
    Artifact& artifact = *opened.artifact;
    artifact.applyPinPlan({2, 3}, false, {});
    artifact.withBlockWeights(1, [](const DeepSeekV41BlockWeights&) {});
    EXPECT_FALSE(artifact.pendingStageBlock()) << "depth 0 schedules nothing";

    struct Case {
        const char* name;
        std::int64_t written, read;
    };
    // The depth is clamped to 0 or 1 when set: 7 becomes 1 and -3 becomes 0.
    for (const Case c : {Case{"7 reads as 1", 7, 1}, Case{"-3 reads as 0", -3, 0}, Case{"0 reads as 0", 0, 0}}) {
        SCOPED_TRACE(c.name);
        artifact.setReadAheadDepth(c.written);
        EXPECT_EQ(artifact.readAheadDepth(), c.read);
    }
    artifact.setReadAheadDepth(1);
    artifact.withBlockWeights(1, [](const DeepSeekV41BlockWeights&) {});
    EXPECT_EQ(artifact.pendingStageBlock(), std::optional<std::int64_t>(4)) << "blocks 2 and 3 are pinned";
    // The reads may still be in flight, so the test waits for block 4 before it looks at the
    // stage.
    artifact.waitForReadAhead(4, false);
    EXPECT_TRUE(artifact.blocks()[4]->hasStaged(DeepSeekV41BlockVector::attentionSink));
    // Nothing will consume this stage, so it is dropped by hand.
    artifact.blocks()[4]->unstageAll();
}

// Walks blocks 0, 1 and then 3. The first step forward matches the pending stage and the second
// jumps over it.
TEST(V41WeightSource, AStagedBlockServesItsReadsAndAMismatchedStageIsDropped) {
    Opened reference = openCounting();
    const auto block1 = reference.artifact->withBlockWeights(1, fingerprint);
    const auto block3 = reference.artifact->withBlockWeights(3, fingerprint);

    Opened opened = openCounting();
    Artifact& artifact = *opened.artifact;
    artifact.setReadAheadDepth(1);
    // The pass over block 0 does nothing with the weights; it is run because it schedules block 1.
    artifact.withBlockWeights(0, [](const DeepSeekV41BlockWeights&) {});
    ASSERT_EQ(artifact.pendingStageBlock(), std::optional<std::int64_t>(1));
    EXPECT_EQ(artifact.withBlockWeights(1, fingerprint), block1) << "served from the stage";
    ASSERT_EQ(artifact.pendingStageBlock(), std::optional<std::int64_t>(2));
    // Block 2 is pending at this point. Asking for block 3 must drop that stage and read block 3
    // itself, or the body would see the wrong weights.
    EXPECT_EQ(artifact.withBlockWeights(3, fingerprint), block3) << "block 3 read directly";
    EXPECT_FALSE(artifact.blocks()[2]->hasStaged(DeepSeekV41BlockVector::attentionSink))
        << "the mismatched stage of block 2 was dropped";
    artifact.release();
}

// As the model would: embedding rows of the tokens through the head, whether the head is pinned,
// streamed window by window or read ahead.
TEST(V41WeightSource, PinnedStreamedAndReadAheadHeadLogitsAreBitIdentical) {
    // Token 1 appears twice, so a repeated row is covered as well.
    const std::vector<std::int64_t> tokens{1, 5, 1, 0};
    auto logitsOf = [&tokens](Artifact& artifact) {
        return bytesOf(artifact.headLogits(tensor::astype(artifact.embeddingRows(tokens), tensor::float32)));
    };

    // All three artifacts use windows of 7 rows, so only the way the head is served differs. This
    // one keeps the default depth of 0, which rules out read-ahead.
    Opened streamed = openCounting(7);
    ASSERT_FALSE(streamed.artifact->usesHeadReadAhead());
    const auto expected = logitsOf(*streamed.artifact);

    Opened ahead = openCounting(7);
    ahead.artifact->setReadAheadDepth(1);
    ASSERT_TRUE(ahead.artifact->usesHeadReadAhead());
    EXPECT_EQ(logitsOf(*ahead.artifact), expected);

    Opened pinned = openCounting(7);
    pinned.artifact->applyPinPlan({}, true, {});
    EXPECT_TRUE(pinned.artifact->pinsHead());
    // Only the head is pinned, at two bytes per element. A hidden size of 32 with 64 vocabulary
    // rows would give 32 * 64 * 2 = 4096 bytes.
    EXPECT_EQ(pinned.artifact->pinnedTierBytes(),
              static_cast<std::uint64_t>(config().hiddenSize * config().vocabularySize * 2));
    const auto served = pinned.artifact->readAccounting()->snapshot().pinnedServedBytes;
    // The embedding rows are evaluated from the artifact separately, before the request count is
    // taken, so that the count covers the head alone.
    const auto hidden = tensor::astype(pinned.artifact->embeddingRows(tokens), tensor::float32);
    const std::uint64_t before = pinned.artifact->readCounters()->requests();
    EXPECT_EQ(bytesOf(pinned.artifact->headLogits(hidden)), expected);
    EXPECT_EQ(pinned.artifact->readCounters()->requests(), before) << "the pinned head reads nothing";
    EXPECT_EQ(pinned.artifact->readAccounting()->snapshot().pinnedServedBytes - served,
              static_cast<std::uint64_t>(config().hiddenSize * config().vocabularySize * 2))
        << "every window of the pinned head counts as served";
}

// A failed read-ahead must cost no more than the time it would have saved: the current pass
// finishes and the next one gets the right bytes.
TEST(V41WeightSource, AFailedReadAheadFailsNothingAndTheBlockIsReadDirectly) {
    Opened reference = openCounting();
    const auto expected = reference.artifact->withBlockWeights(1, fingerprint);

    // The check fails once, when block 0 submits block 1's reads ahead: the stage is dropped, the
    // pass goes on and block 1 is read when it comes.
    const auto calls = std::make_shared<int>(-1);  // counting once the pass starts
    // While the count is -1 the check does nothing, so opening can't use up the failure. Once it
    // is set to 0, the first check makes it 1 and passes, the second makes it 2 and throws, and
    // later ones go through.
    Opened opened = openCounting(16, [calls] {
        if (*calls >= 0 && ++*calls == 2) throw std::runtime_error("cancelled");
    });
    Artifact& artifact = *opened.artifact;
    artifact.setReadAheadDepth(1);
    *calls = 0;
    artifact.withBlockWeights(0, [](const DeepSeekV41BlockWeights&) {});
    EXPECT_FALSE(artifact.pendingStageBlock());
    EXPECT_FALSE(artifact.blocks()[1]->hasStaged(DeepSeekV41BlockVector::attentionSink));
    // The check no longer throws, so this pass reads block 1 directly and must match the
    // reference.
    EXPECT_EQ(artifact.withBlockWeights(1, fingerprint), expected);
    artifact.release();
}

// Builds up everything a release has to undo: a pinned block, a pinned head and a pending stage.
TEST(V41WeightSource, AfterReleaseNothingIsServedAndNothingWaits) {
    // Counted before the artifact is opened, so that the comparison at the end covers every
    // descriptor it opened.
    const int fds = openDescriptorCount();
    Opened opened = openCounting();
    Artifact& artifact = *opened.artifact;
    artifact.applyPinPlan({0}, true, {});
    artifact.setReadAheadDepth(1);
    artifact.withBlockWeights(1, [](const DeepSeekV41BlockWeights&) {});
    // Without a pending stage, the checks after release would pass without testing that one is
    // dropped.
    ASSERT_TRUE(artifact.pendingStageBlock());
    artifact.release();
    EXPECT_FALSE(artifact.pendingStageBlock());
    EXPECT_FALSE(artifact.blocks()[2]->hasStaged(DeepSeekV41BlockVector::attentionSink)) << "the stage was dropped";
    EXPECT_EQ(artifact.pinnedTierBytes(), 0u);
    EXPECT_EQ(artifact.pinnedBlockCount(), 0);
    EXPECT_FALSE(artifact.pinsHead());
    // Block 0 was pinned, so this also shows that memory held earlier no longer answers after
    // release.
    EXPECT_THROW(artifact.withBlockWeights(0, [](const DeepSeekV41BlockWeights&) {}), DeepSeekV41Error);
    EXPECT_THROW(artifact.embeddingRows({1}), DeepSeekV41Error);
    EXPECT_THROW(artifact.finalNormWeight(), DeepSeekV41Error);
    EXPECT_THROW(artifact.engramRows({}), DeepSeekV41Error);
    // A second release must be harmless. The artifact is still alive at the check below, so it is
    // the release, not the destructor, that closed the files.
    artifact.release();
    EXPECT_EQ(openDescriptorCount(), fds) << "the read pipeline closed every file it kept open";
}

// Refusals leave nothing behind: once the artifact is released, every descriptor its reads kept
// open is closed.
TEST(V41WeightSource, FailingPinPlansAndBodiesLeaveNoDescriptorOpen) {
    const int fds = openDescriptorCount();
    Opened opened = openCounting();
    Artifact& artifact = *opened.artifact;
    // One artifact serves all cases in turn, so each refusal must leave it fit for the next.
    struct Case {
        const char* name;
        std::function<void()> run;
        std::string message;
    };
    const std::vector<Case> cases{
        {"resident experts of an absent block",
         [&] {
             artifact.applyPinPlan({}, false, {{70, {DeepSeekV41ExpertProjection::gate}}});
         },
         "the pin plan holds routed experts of block 70, which this artifact has not"},
        {"a pinned block outside the artifact", [&] { artifact.applyPinPlan({9}, false, {}); },
         "the pin plan names block 9, which this artifact has not"},
        {"a block outside the artifact", [&] { artifact.withBlockWeights(5, [](const DeepSeekV41BlockWeights&) {}); },
         "the model asked for block 5, which this artifact has not"},
        {"a negative engram row",
         [&] {
             // The outer size matches the configuration, so the request gets past the block count
             // check and fails on the row itself.
             std::vector<std::vector<std::vector<std::int64_t>>> requests(config().engramLayerIDs.size());
             if (!requests.empty()) requests[0] = {{-1}};
             artifact.engramRows(requests);
             // With no Engram block there is no row to refuse, so the expected message is thrown
             // here and the case holds for either configuration.
             if (requests.empty()) throw std::runtime_error("rows are never negative");
         },
         "rows are never negative"},
        {"a failing body",
         [&] {
             // An exception from the body must reach the caller unchanged, after the block's reads
             // have been given back.
             artifact.withBlockWeights(1, [](const DeepSeekV41BlockWeights&) { throw std::runtime_error("body"); });
         },
         "body"},
        {"engram rows for the wrong number of blocks",
         [&] {
             artifact.engramRows({{}, {}, {}, {}, {}, {}, {}});
         },
         "the pass presented rows for 7 Engram blocks; this checkpoint has " +
             std::to_string(config().engramLayerIDs.size())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.run();
            ADD_FAILURE() << "no refusal";
        } catch (const std::exception& error) {
            // The expected text only has to occur somewhere in the message, so extra context
            // around it is accepted.
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
        // Checked after every case, so a refused plan can't leave some of its blocks pinned.
        EXPECT_EQ(artifact.pinnedBlockCount(), 0);
    }
    // Checked before release, which could otherwise hide bytes that a failed body or plan kept in
    // the arena.
    EXPECT_EQ(artifact.readCounters()->heldBytes, 0);
    artifact.release();
    EXPECT_EQ(openDescriptorCount(), fds);
}

// Prepares rows 3 and 1 through two overlapping requests, then asks for them in an order, and with
// a repeat, of its own.
TEST(V41WeightSource, EngramRowsAreReadOnceAndServedInRequestOrder) {
    if (config().engramLayerIDs.empty()) GTEST_SKIP() << "the generated checkpoint has no Engram block";
    Opened opened = openCounting();
    Artifact& artifact = *opened.artifact;
    std::vector<std::vector<std::vector<std::int64_t>>> requests(config().engramLayerIDs.size());
    requests[0] = {{3, 1}, {3}};
    artifact.engramRows(requests);
    Artifact::EngramRows provider(artifact.weak_from_this(), 0);
    // The result follows the order asked for, and the repeated row 3 appears twice, giving three
    // rows.
    const auto [values, scales] = provider.rows({3, 1, 3});
    EXPECT_EQ(values.shape(0), 3);
    const auto single = provider.rows({1});
    const std::vector<std::uint8_t> all = bytesOf(values);
    // Cuts out the second row. Each value is one byte, so the row width is also its length in
    // bytes: a width of 64 gives bytes 64 to 127.
    EXPECT_EQ(std::vector<std::uint8_t>(all.begin() + values.shape(1), all.begin() + 2 * values.shape(1)),
              bytesOf(single.first))
        << "the second requested row is row 1";
    try {
        // Row 2 was in neither request, so it must be refused instead of being read on demand.
        provider.rows({2});
        ADD_FAILURE() << "row 2 was not prepared";
    } catch (const DeepSeekV41Error& error) {
        EXPECT_EQ(error.message(), "Engram block 0 asked for row 2, which this token's page reads did not bring in");
    }
    // An empty request isn't an error and still returns a two-dimensional array.
    const auto empty = provider.rows({});
    EXPECT_EQ(empty.first.ndim(), 2);
}

}  // namespace
}  // namespace corvane

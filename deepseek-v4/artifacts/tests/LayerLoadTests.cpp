// Loads of a repacked layer unit: refusals with exact texts, the digest policies and their memo,
// the pinned tier and the file seams (opener, cancellation test that grows or truncates the file).
#include <gtest/gtest.h>

#include <unistd.h>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/artifacts/testing/V4UnitFileOpening.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/containers/TileContainerError.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace testing_v4;
using PlainDType = DeepSeekV4LayerArtifact::PlainDType;

// The first name is looked up in matrices() and lives in the tile container attn.wq_a.fp8tile; the
// second is looked up in plain() and lives in the blob attn_norm.weight.bin. Tests that alter
// those files depend on this pairing.
const std::string wqA = "layers.0.attn.wq_a.weight";
const std::string norm = "layers.0.attn_norm.weight";

// Every unit a test opens through open() shares one options object and one phase accounting, so
// counts add up across units. Set a policy or an opener before calling open(), because the options
// are handed over there.
struct LayerLoads : ::testing::Test {
    // The process id keeps two concurrent runs of this binary from sharing a folder. Nothing
    // exists at this path until damaged() is called.
    fs::path copy = fs::temp_directory_path() / ("v4-layer-loads-" + std::to_string(::getpid()));
    fs::path folder = repackedArtifact() / "layers00";
    std::shared_ptr<DeepSeekV4PhaseAccounting> phases = std::make_shared<DeepSeekV4PhaseAccounting>(nullptr);
    // Counts calls before the real opener runs, so an open that throws is counted too.
    int opens = 0;
    DeepSeekV4LayerArtifact::OpenOptions options;

    // The dense bytes landed by the units a test opened.
    std::uint64_t landed = 0;
    // Keeps the units alive after a test's own pointer is gone, so denseBytesRead() can still sum
    // them. An open that throws adds no entry.
    std::vector<std::shared_ptr<DeepSeekV4LayerArtifact>> opened;

    void SetUp() override {
        options.phaseAccounting = phases;
        // The previous opener is copied out before the field is replaced. A wrapper that called
        // options.fileAccess.opener itself would end up calling itself without end.
        const ModelFileAccess::Opener inner = options.fileAccess.opener;
        options.fileAccess.opener = [this, inner](const std::string& path) {
            ++opens;
            return inner(path);
        };
    }
    // Tests that never made a copy pass through here as well; remove_all treats a missing path as
    // nothing to remove.
    void TearDown() override { fs::remove_all(copy); }

    // The manifest is read from disk on each call, so an edit to manifest.json made just before is
    // what the unit sees.
    std::shared_ptr<DeepSeekV4LayerArtifact> open(const fs::path& unitFolder) {
        options.unitFolder = unitFolder.string();
        auto unit = DeepSeekV4LayerArtifact::open(readManifest(unitFolder).dump(), "layers00", options);
        opened.push_back(unit);
        return unit;
    }
    // What every unit opened so far landed through its reads (none: nothing was read).
    std::uint64_t denseBytesRead() const {
        std::uint64_t bytes = 0;
        for (const auto& unit : opened) {
            // A unit whose reads are still deferred has landed nothing, so it is passed over
            // before its pipeline is asked for.
            if (unit->reads()->deferredConfiguration()) continue;
            bytes += unit->reads()->pipeline()->counters().kind(ReadKind::dense).bytesLanded;
        }
        return bytes;
    }
    // Names are given relative to the unit and prefixed for the artifact root: "attn.wq_a.fp8tile"
    // becomes "layers00/attn.wq_a.fp8tile". The caller then changes the listed files itself, often
    // only after opening the unit.
    fs::path damaged(const std::vector<std::string>& files) {
        std::vector<std::string> changed;
        for (const std::string& f : files) changed.push_back("layers00/" + f);
        damagedCopy(copy, changed);
        return copy / "layers00";
    }
    std::int64_t rows(const DeepSeekV4LayerArtifact& unit, const std::string& tensor) const {
        return unit.matrices().at(tensor).layout.geometry.rows;
    }
    std::int64_t cols(const DeepSeekV4LayerArtifact& unit, const std::string& tensor) const {
        return unit.matrices().at(tensor).layout.geometry.cols;
    }
    // Call this before open(). The repository and revision are taken from the unit's own manifest,
    // so the held authority names the same source as the unit being loaded.
    void trustHeldAuthority() {
        options.fileAccess.identityAssurance = ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity;
        const auto manifest = readManifest(folder);
        options.tileDigestPolicy = TileDigestPolicy::trustHeldAuthority(
            HeldVerificationAuthority{.sourceRepository = manifest["source_repo"],
                                      .sourceRevision = manifest["source_revision"],
                                      .verifiedFileCount = 1,
                                      .verifiedBytes = 1,
                                      .holder = nullptr});
    }
};

TEST_F(LayerLoads, Refusals) {
    const auto unit = open(folder);
    const std::int64_t r = rows(*unit, wqA);
    const std::int64_t c = cols(*unit, wqA);
    const auto& plain = unit->plain().at(norm);
    const std::string tid2eid = "layers.0.ffn.gate.tid2eid";
    const auto& map = unit->plain().at(tid2eid);
    // The call is stored rather than made, so it runs inside artifactMessage() in the loop and its
    // exception becomes a text to compare. The lambdas capture by reference, which holds because
    // the unit and the shapes outlive the table.
    struct Case {
        const char* name;
        std::function<void()> call;
        std::string expected;
    };
    // The texts give what the manifest holds first and what the caller asked for second, so an r
    // by c matrix requested as c by r reads "is rxc, expected cxr". The last case has the same
    // dtype and shape on both sides, because loadPlainTensor refuses int64 even on a full match.
    const std::vector<Case> cases{
        {"no such matrix", [&] { (void)unit->loadBlockFP8("layers.0.nope", 1, 1, uncancelled); },
         "manifest has no FP8 tensor 'layers.0.nope'"},
        {"swapped rows and cols", [&] { (void)unit->loadBlockFP8(wqA, c, r, uncancelled); },
         wqA + " is " + std::to_string(r) + "x" + std::to_string(c) + ", expected " + std::to_string(c) + "x" +
             std::to_string(r)},
        {"no such plain tensor",
         [&] { (void)unit->loadPlainTensor("layers.0.nope", PlainDType::float32, {1}, uncancelled); },
         "manifest has no plain tensor 'layers.0.nope'"},
        {"plain dtype differs",
         [&] { (void)unit->loadPlainTensor(norm, PlainDType::float32, plain.shape, uncancelled); },
         norm + " is BF16[" + std::to_string(plain.shape[0]) + "], expected F32[" + std::to_string(plain.shape[0]) +
             "]"},
        {"int64 refused even when it matches",
         [&] { (void)unit->loadPlainTensor(tid2eid, PlainDType::int64, map.shape, uncancelled); },
         tid2eid + " is I64[" + std::to_string(map.shape[0]) + ", " + std::to_string(map.shape[1]) +
             "], expected I64[" + std::to_string(map.shape[0]) + ", " + std::to_string(map.shape[1]) + "]"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        EXPECT_EQ(artifactMessage(k.call), k.expected);
    }
    // Every refusal above is decided without a tensor read.
    EXPECT_EQ(denseBytesRead(), 0u);
}

TEST_F(LayerLoads, VerifyEveryLoadRefusesAFlippedTileByteAndScansEveryTime) {
    const fs::path unitFolder = damaged({"attn.wq_a.fp8tile"});
    const auto clean = open(folder);
    (void)clean->loadBlockFP8(wqA, rows(*clean, wqA), cols(*clean, wqA), uncancelled);
    (void)clean->loadBlockFP8(wqA, rows(*clean, wqA), cols(*clean, wqA), uncancelled);
    // Two loads of one tensor give two digest brackets and no memo hit, so nothing is remembered
    // between loads under the default policy. Both units report to the same accounting, so the
    // counts are taken before the second unit loads.
    EXPECT_EQ(phases->bracket(DeepSeekV4PhaseAccounting::Phase::tileDigest).count, 2);
    EXPECT_EQ(phases->metrics().packedFinitenessMemoHitCount, 0);

    const auto unit = open(unitFolder);
    // A flip keeps the file's length, so only the content check can notice it. The offset is
    // counted from the first tile, which puts the changed byte in tile data rather than in what
    // precedes it.
    flipByte(unitFolder / "attn.wq_a.fp8tile", unit->matrices().at(wqA).layout.firstTileOffset + 5);
    EXPECT_THROW((void)unit->loadBlockFP8(wqA, rows(*unit, wqA), cols(*unit, wqA), uncancelled), TileContainerError);
}

TEST_F(LayerLoads, TrustedAuthoritySkipsDigestsAndCountsTheFinitenessMemo) {
    trustHeldAuthority();
    const fs::path unitFolder = damaged({"attn.wq_a.fp8tile", "attn_norm.weight.bin"});
    const auto unit = open(unitFolder);
    // Both files are changed after opening and keep their lengths, and the three loads below must
    // still succeed because the digests are not computed.
    flipByte(unitFolder / "attn.wq_a.fp8tile", unit->matrices().at(wqA).layout.firstTileOffset + 5);
    flipByte(unitFolder / "attn_norm.weight.bin", 1);
    (void)unit->loadBlockFP8(wqA, rows(*unit, wqA), cols(*unit, wqA), uncancelled);
    (void)unit->loadBlockFP8(wqA, rows(*unit, wqA), cols(*unit, wqA), uncancelled);
    (void)unit->loadPlainTensor(norm, PlainDType::bfloat16, unit->plain().at(norm).shape, uncancelled);
    const auto metrics = phases->metrics();
    // The first block load does the finiteness scan and the second finds its result remembered,
    // hence one hit. The digest is still counted as skipped for both, hence two.
    EXPECT_EQ(metrics.packedFinitenessMemoHitCount, 1);
    EXPECT_EQ(metrics.tileDigestSkippedUnderAuthorityCount, 2);
    // Zero brackets means the digest phase was never entered, not that its result was ignored.
    EXPECT_EQ(phases->bracket(DeepSeekV4PhaseAccounting::Phase::tileDigest).count, 0);
}

TEST_F(LayerLoads, AnAppendedContainerIsRefusedBeforeItIsRead) {
    const fs::path unitFolder = damaged({"attn.wq_a.fp8tile"});
    const auto unit = open(unitFolder);
    // Opening has already compared lengths, so this one extra byte can only be caught by a check
    // made at load time.
    growFile(unitFolder / "attn.wq_a.fp8tile", 1);
    EXPECT_EQ(artifactMessage([&] { (void)unit->loadBlockFP8(wqA, rows(*unit, wqA), cols(*unit, wqA), uncancelled); }),
              (unitFolder / "attn.wq_a.fp8tile").string() + " changed length after manifest reconciliation");
    EXPECT_EQ(denseBytesRead(), 0u);
}

// The three damages share one copy. The intact manifest is written back between them, so each
// refusal comes from its own damage alone.
TEST_F(LayerLoads, DamagedManifestsAreRefusedAtOpening) {
    const fs::path unitFolder = damaged({"manifest.json", "ffn_norm.weight.bin"});
    // Only the manifest entry changes; the blob keeps its size, which is why the expected text
    // takes the length from the intact folder.
    setManifestBytes(unitFolder, "attn_norm.weight.bin", 3);
    EXPECT_EQ(artifactMessage([&] { (void)open(unitFolder); }),
              "attn_norm.weight.bin is " + std::to_string(fs::file_size(folder / "attn_norm.weight.bin")) +
                  " bytes; manifest says 3");
    writeManifest(unitFolder, readManifest(folder));
    makeMemberGap(unitFolder, "packed.f32");
    // The temporary manifest lives only to the end of this statement, so the members must be
    // copied by value; a reference would dangle. The expected byte is the second member's offset
    // in the intact manifest.
    const auto members =
        manifestEntry(*std::make_unique<nlohmann::json>(readManifest(folder)), "packed.f32")["members"];
    EXPECT_EQ(artifactMessage([&] { (void)open(unitFolder); }),
              "packed.f32 members are not a gapless partition at byte " +
                  std::to_string(members[1]["offset"].get<std::uint64_t>()));
    writeManifest(unitFolder, readManifest(folder));
    // This comes last because writing the manifest back would not undo a grown blob.
    growFile(unitFolder / "ffn_norm.weight.bin", 4);
    EXPECT_EQ(artifactMessage([&] { (void)open(unitFolder); }),
              "ffn_norm.weight.bin is " + std::to_string(fs::file_size(folder / "ffn_norm.weight.bin") + 4) +
                  " bytes; manifest says " + std::to_string(fs::file_size(folder / "ffn_norm.weight.bin")));
}

TEST_F(LayerLoads, HostileManifestsLeaveNoDescriptorAndOpenNothingOutsideTheUnit) {
    const nlohmann::json manifest = readManifest(folder);
    // Records paths and hides the fixture's list of units inside this test. The opener below also
    // replaces the counting one.
    std::vector<std::string> opened;
    options.fileAccess.opener = [&](const std::string& path) {
        opened.push_back(path);
        return ModelFileAccess::defaultAccess().open(path);
    };
    // The explicit length 3 keeps the NUL inside the name; without it the string would end after
    // "a". The overflow text is 2^64, one above the largest unsigned 64-bit value.
    const std::vector<std::pair<const char*, std::function<void(nlohmann::json&)>>> hostile{
        {"dot dot", [](nlohmann::json& m) { m["files"][0]["name"] = ".."; }},
        {"absolute", [](nlohmann::json& m) { m["files"][0]["name"] = "/etc/passwd"; }},
        {"NUL", [](nlohmann::json& m) { m["files"][0]["name"] = std::string("a\0b", 3); }},
        {"repeat", [](nlohmann::json& m) { m["files"].push_back(m["files"][0]); }},
        {"overflow", [](nlohmann::json& m) { m["files"][0]["bytes"] = "18446744073709551616"; }},
        {"negative", [](nlohmann::json& m) { m["files"][0]["bytes"] = -1; }},
        {"fraction", [](nlohmann::json& m) { m["files"][0]["bytes"] = 1.5; }},
    };
    for (const auto& [name, change] : hostile) {
        SCOPED_TRACE(name);
        // Each case edits a fresh copy, so changes do not pile up.
        nlohmann::json m = manifest;
        change(m);
        opened.clear();
        // Counted right before the attempt, so an equal count afterwards shows that a refused
        // opening closed whatever it had opened.
        const std::size_t descriptors = openDescriptorCount();
        options.unitFolder = folder.string();
        // The unit is opened directly because the fixture's open() would read the unedited
        // manifest from disk. The texts are not pinned here, only that there is an error.
        EXPECT_NE(artifactMessage([&] { (void)DeepSeekV4LayerArtifact::open(m.dump(), "layers00", options); }),
                  "<no error>");
        EXPECT_EQ(openDescriptorCount(), descriptors);
        for (const std::string& path : opened) {
            EXPECT_EQ(fs::path(path).parent_path(), folder);
        }
    }
    const std::string huge(9u << 20, ' ');
    const fs::path big = fs::temp_directory_path() / ("v4-huge-" + std::to_string(::getpid())) / "layers00";
    fs::create_directories(big);
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the file is opened below. It holds 9 * 1048576 = 9437184 blanks.
    std::ofstream(big / "manifest.json") << huge;
    EXPECT_ANY_THROW((void)testing_v4::openLayerUnitFile((big / "manifest.json").string()));
    // This folder lies outside the fixture's copy, so TearDown would not remove it.
    fs::remove_all(big.parent_path());
}

TEST_F(LayerLoads, OpenerSeams) {
    const auto unit = open(folder);
    // Opening a unit calls the opener once per manifest file, and a block load calls it once more
    // for its container.
    EXPECT_EQ(opens, unit->manifestFileCount());
    (void)unit->loadBlockFP8(wqA, rows(*unit, wqA), cols(*unit, wqA), uncancelled);
    EXPECT_EQ(opens, unit->manifestFileCount() + 1);
    // The opener's own exception type must reach the caller unchanged.
    options.fileAccess.opener = [](const std::string& path) -> int { throw StorageCoreError::posix("open", path, 13); };
    EXPECT_THROW((void)open(folder), StorageCoreError);
}

// A file is checked against the manifest when its reads first register it; one that shrinks after
// that fails its read as a short transfer, never as bytes that are not there.
TEST_F(LayerLoads, AFileTruncatedAfterItsLengthCheckFailsItsRead) {
    const fs::path unitFolder = damaged({"attn.wq_a.fp8tile", "attn_norm.weight.bin"});
    const auto unit = open(unitFolder);
    const fs::path blob = unitFolder / "attn_norm.weight.bin";
    bool truncated = false;
    try {
        (void)unit->loadPlainTensor(norm, PlainDType::bfloat16, unit->plain().at(norm).shape, [&] {
            // The callback is used as a hook into the load: it empties the blob on its first call
            // and returns normally, so it never cancels. Later calls leave the file alone.
            if (!truncated) fs::resize_file(blob, 0);
            truncated = true;
        });
        ADD_FAILURE() << "a truncated blob was read";
    } catch (const ReadPipelineError& error) {
        // The error carries a variant, so the test catches it to check the alternative, which
        // EXPECT_THROW could not do.
        EXPECT_TRUE(std::holds_alternative<ReadPipelineError::ShortRead>(error.value())) << error.what();
    }
    EXPECT_TRUE(truncated);
    EXPECT_EQ(denseBytesRead(), 0u);
}

TEST_F(LayerLoads, PinnedTierAdoptsThenServesAndRefusesBeyondItsBudget) {
    const auto unit = open(folder);
    // The tier covers layer 0 with a budget of 2^30 bytes, ample for both tensors loaded here.
    const auto tier = std::make_shared<DeepSeekV4PinnedWeightCache>(std::set<std::int64_t>{0}, 1ull << 30, false);
    unit->attachPinnedTier(tier);
    const std::int64_t r = rows(*unit, wqA);
    const std::int64_t c = cols(*unit, wqA);
    EXPECT_TRUE(unit->loadBlockFP8(wqA, r, c, uncancelled).residentTierOwns);
    // Taken after the first load, which had to open the container. The second load must leave it
    // unchanged, since the tier serves it from memory.
    const int before = opens;
    EXPECT_TRUE(unit->loadBlockFP8(wqA, r, c, uncancelled).residentTierOwns);
    EXPECT_EQ(opens, before);
    const auto stride = static_cast<std::uint64_t>(unit->matrices().at(wqA).layout.tileStride);
    // Only the second load counts as served, so the total is a single tile stride. These counts
    // are read before the plain tensor is loaded.
    EXPECT_EQ(tier->metrics().bytesServed, stride);
    EXPECT_EQ(phases->metrics().pinnedServedCount, 1);
    EXPECT_TRUE(
        unit->loadPlainTensor(norm, PlainDType::bfloat16, unit->plain().at(norm).shape, uncancelled).residentTierOwns);

    const auto small = open(folder);
    // A budget of 16 bytes cannot hold the matrix. The load still succeeds; the result is just not
    // owned by the tier.
    small->attachPinnedTier(std::make_shared<DeepSeekV4PinnedWeightCache>(std::set<std::int64_t>{0}, 16, false));
    EXPECT_FALSE(small->loadBlockFP8(wqA, r, c, uncancelled).residentTierOwns);
}

TEST_F(LayerLoads, UncachedReadsLoadTheSameBytes) {
    const auto cached = open(folder);
    const auto uncached = open(folder);
    // Starting from the unit's own defaults leaves noCache as the one setting changed. The reads
    // are attached while still deferred, before the first load.
    ReadPipelineConfiguration aroundTheCache = uncached->defaultReadsConfiguration();
    aroundTheCache.noCache = true;
    uncached->attachReads(DeepSeekV4WeightReads::deferred(aroundTheCache, uncached->fileAccess(), 1));
    EXPECT_TRUE(uncached->reads()->deferredConfiguration()->noCache);
    const std::int64_t r = rows(*cached, wqA);
    const std::int64_t c = cols(*cached, wqA);
    // Compared as dequantized host values, so the check covers what a caller computes with, not
    // just the stored bytes.
    EXPECT_EQ(deepseekV4::hostFloats(uncached->loadBlockFP8(wqA, r, c, uncancelled).weights.dequantized()),
              deepseekV4::hostFloats(cached->loadBlockFP8(wqA, r, c, uncancelled).weights.dequantized()));
    const auto& shape = cached->plain().at(norm).shape;
    EXPECT_EQ(deepseekV4::hostFloats(uncached->loadPlainTensor(norm, PlainDType::bfloat16, shape, uncancelled).array),
              deepseekV4::hostFloats(cached->loadPlainTensor(norm, PlainDType::bfloat16, shape, uncancelled).array));
}

TEST_F(LayerLoads, CachedExpertMapsAreReadOnce) {
    const auto unit = open(folder);
    const std::string tid2eid = "layers.0.ffn.gate.tid2eid";
    const auto& shape = unit->plain().at(tid2eid).shape;
    const auto first = unit->cachedExpertMap(tid2eid, shape[0], shape[1], 4, uncancelled);
    // Taken after the first call, so the equal count below shows that the second call opened no
    // file and was answered from the cached map.
    const int before = opens;
    EXPECT_EQ(unit->cachedExpertMap(tid2eid, shape[0], shape[1], 4, uncancelled), first);
    EXPECT_EQ(opens, before);
}

}  // namespace
}  // namespace corvane

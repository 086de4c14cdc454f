// The global unit: geometry rules, opening edge cases with exact messages, the censuses, and the
// per-step reads (embedding rows, head rows, head parameters, logits) with the resident head.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <limits>

#include "deepseek-arithmetic/OperatorSupport.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/pinned/DeepSeekV4PinnedWeightCache.hpp"
#include "model-config/deepseek/DeepSeekV4Config.hpp"
#include "tensor/tensor.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace testing_v4;
using Geometry = DeepSeekV4GlobalArtifact::Geometry;

// Fixture around the repacked global unit. Members are initialised from top to bottom, so config
// must stay above v, h and geometry, and folder above manifest. Tests damage the in-memory
// manifest and then call open(), which passes on the edited text while the payload files stay as
// they were.
struct GlobalUnit : ::testing::Test {
    DeepSeekV4Config config = DeepSeekV4Config::fromFile((repackedCheckpoint() / "config.json").string());
    fs::path folder = repackedArtifact() / "global00";
    json manifest = readManifest(folder);
    std::int64_t v = config.vocabularySize;
    std::int64_t h = config.hiddenSize;
    // 16 is the largest number of head rows one read may ask for. The refusal tests rely on 17
    // being one too many, and the cancellation test derives its window count from it.
    Geometry geometry = Geometry::fromConfig(config, 16);
    // Counts calls of the wrapped opener over all units of one test; tests compare it before and
    // after a step to show that the step opened no file.
    int opens = 0;
    // One pipeline for every unit a test opens, its files opened through the counting access.
    std::shared_ptr<ReadPipeline> pipeline = std::make_shared<ReadPipeline>(ReadPipelineConfiguration{
        .arenaBytes = std::int64_t{16} << 20, .readAheadBytes = 0, .granuleBytes = 16384, .queueDepth = 2});
    // Stays null until the first open() and is then shared by later units of the same test. Their
    // bytes therefore land in one set of counters, which is why several tests take differences
    // instead of absolute values.
    std::shared_ptr<DeepSeekV4WeightReads> reads;

    // Opens a unit from the fixture's current manifest, by default in the artifact's own folder. A
    // test that damages payload bytes passes the folder of its copy as `at`, and the manifest then
    // still describes the undamaged files.
    std::shared_ptr<DeepSeekV4GlobalArtifact> open(const std::string& id = "global00",
                                                   std::optional<fs::path> at = std::nullopt) {
        DeepSeekV4GlobalArtifact::OpenOptions options;
        options.unitFolder = (at ? *at : folder).string();
        // The original opener is copied out before the field is overwritten; a lambda that called
        // options.fileAccess.opener itself would end up calling itself.
        const ModelFileAccess::Opener inner = options.fileAccess.opener;
        options.fileAccess.opener = [this, inner](const std::string& path) {
            ++opens;
            return inner(path);
        };
        // Must come after the opener is wrapped, because the reads are built from this file access
        // and their opens would otherwise go uncounted.
        if (!reads) reads = std::make_shared<DeepSeekV4WeightReads>(pipeline, options.fileAccess, 0);
        options.reads = reads;
        return DeepSeekV4GlobalArtifact::open(manifest.dump(), id, geometry, options);
    }
    // The dense bytes the unit's reads landed.
    std::uint64_t denseBytesRead() const { return pipeline->counters().kind(ReadKind::dense).bytesLanded; }
    // Runs one whole logits pass over a constant hidden row. The input is the same on each call,
    // so two passes can be compared value for value.
    std::vector<float> logitsPass(DeepSeekV4GlobalArtifact& unit, std::int64_t window = 16) {
        return unit.logits(tensor::full({1, static_cast<std::int32_t>(h)}, 0.01f, tensor::float32), window,
                           DeepSeekV4BoundaryReclaimPolicy(), uncancelled);
    }
};

// Geometry::make either returns a value or throws one of two messages: one for a value outside its
// range, the other for a size that does not fit in 64 bits.
TEST_F(GlobalUnit, GeometryRules) {
    const float tiny = std::numeric_limits<float>::denorm_min();
    const float inf = std::numeric_limits<float>::infinity();
    const std::string bad = "global geometry and read window must be finite and positive";
    struct Case {
        const char* name;
        std::function<void()> make;
        std::string expected;
    };
    // The arguments are hidden size, vocabulary, hyper-connection factor, window and the two
    // epsilons. The table overflow multiplies 2^40 by 2^30, giving 2^70. In the hyper case 2^20
    // times 2^22 is only 2^42, so the refusal needs a product that takes the factor more than
    // once: 2^20 * 2^22 * 2^22 = 2^64, one past the largest value. A subnormal epsilon is still
    // positive and finite, so it passes.
    const std::vector<Case> cases{
        {"window equal to V", [] { (void)Geometry::make(4, 10, 2, 10, 1e-6f, 1e-6f); }, "<no error>"},
        {"subnormal epsilons", [&] { (void)Geometry::make(4, 10, 2, 1, tiny, tiny); }, "<no error>"},
        {"window above V", [] { (void)Geometry::make(4, 10, 2, 11, 1e-6f, 1e-6f); }, bad},
        {"zero window", [] { (void)Geometry::make(4, 10, 2, 0, 1e-6f, 1e-6f); }, bad},
        {"zero hidden", [] { (void)Geometry::make(0, 10, 2, 1, 1e-6f, 1e-6f); }, bad},
        {"zero epsilon", [] { (void)Geometry::make(4, 10, 2, 1, 0, 1e-6f); }, bad},
        {"infinite epsilon", [&] { (void)Geometry::make(4, 10, 2, 1, 1e-6f, inf); }, bad},
        {"NaN epsilon", [] { (void)Geometry::make(4, 10, 2, 1, std::nanf(""), 1e-6f); }, bad},
        {"table overflow", [] { (void)Geometry::make(1LL << 40, 1LL << 30, 1, 1, 1e-6f, 1e-6f); },
         "global tensor geometry overflows UInt64"},
        {"hyper table overflow", [] { (void)Geometry::make(1LL << 20, 1, 1LL << 22, 1, 1e-6f, 1e-6f); },
         "global tensor geometry overflows UInt64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(artifactMessage(c.make), c.expected);
    }
    // The two epsilons differ, so swapping them inside make would show. Both are powers of two and
    // thus exact as floats, which allows comparison with EXPECT_EQ.
    const Geometry g = Geometry::make(4, 10, 2, 3, 0.5f, 0.25f);
    EXPECT_EQ(g.maximumHeadRowsPerRead, 3);
    EXPECT_EQ(g.rmsNormEpsilon, 0.5f);
    EXPECT_EQ(g.hyperConnectionEpsilon, 0.25f);
}

// Each case breaks one rule of an otherwise good manifest and expects the exact message, which
// also pins which rule answers when the edit upsets more than one.
TEST_F(GlobalUnit, OpeningRefusals) {
    // Builds an F32 member whose shape is derived from its byte length, so that the dtype and
    // length rule agrees and only the range can be at fault. The byte length has to be a multiple
    // of 4.
    const auto member = [](std::uint64_t offset, std::uint64_t bytes, const std::string& name) {
        return json{
            {"source_tensor", name}, {"dtype", "F32"}, {"shape", {bytes / 4}}, {"offset", offset}, {"bytes", bytes}};
    };
    struct Case {
        const char* name;
        // Edits the freshly read manifest in place just before the unit is opened.
        std::function<void(json&)> change;
        std::string expected;
        // The unit id the caller asks for; only the case about a differing expected id overrides
        // it.
        std::string id = "global00";
    };
    const std::string hc = "hc_head.f32";
    // The expected strings are computed while this table is built, when manifest is still
    // undamaged, so they hold the true offsets and sizes. The edits address files by position: 0
    // is the embedding, 1 the head and 2 the norm, and a different order in the artifact would
    // break them.
    const std::vector<Case> cases{
        {"not JSON", [](json& m) { m = json::array(); }, "global manifest.json could not be decoded: "},
        {"other expected id", [](json&) {}, "global manifest unit 'global00' does not name rooted unit 'global01'",
         "global01"},
        {"other manifest unit", [](json& m) { m["unit"] = "global01"; },
         "global manifest unit 'global01' does not name rooted unit 'global00'"},
        {"empty repository", [](json& m) { m["source_repo"] = ""; },
         "global source repository and revision must be non-empty"},
        {"no files", [](json& m) { m["files"] = json::array(); }, "global manifest contains no payload files"},
        {"repeated name", [](json& m) { m["files"].push_back(m["files"][0]); },
         "global manifest contains an unsafe or repeated file name 'embed.weight.bin'"},
        {"slash in a name", [](json& m) { m["files"][0]["name"] = "../embed.weight.bin"; },
         "global manifest contains an unsafe or repeated file name '../embed.weight.bin'"},
        {"upper-case digest",
         [](json& m) {
             std::string d = m["files"][0]["sha256"];
             // Replacing one character keeps the digest's length, so the refusal can only come
             // from the upper-case letter.
             d[0] = 'A';
             m["files"][0]["sha256"] = d;
         },
         "embed.weight.bin is not a non-empty blob with canonical SHA-256"},
        {"tile container", [](json& m) { m["files"][0]["kind"] = "tile-container"; },
         "embed.weight.bin is not a non-empty blob with canonical SHA-256"},
        {"zero bytes", [](json& m) { m["files"][0]["bytes"] = 0; },
         "embed.weight.bin is not a non-empty blob with canonical SHA-256"},
        {"length differs", [](json& m) { m["files"][2]["bytes"] = 3; },
         "norm.weight.bin is " + std::to_string(2 * 256) + " bytes; manifest says 3"},
        {"no metadata", [](json& m) { m["files"][2].erase("dtype"); },
         "norm.weight.bin has neither members nor standalone tensor metadata"},
        {"empty members", [&](json& m) { manifestEntry(m, hc)["members"] = json::array(); },
         hc + " mixes bundled and standalone tensor metadata"},
        {"gap",
         [&](json& m) {
             // Moving the second member by 4 bytes leaves a hole after the first. The message
             // names the byte where the second should have begun, which is its undamaged offset.
             manifestEntry(m, hc)["members"][1]["offset"] = manifestEntry(m, hc)["members"][1]["offset"].get<int>() + 4;
         },
         hc + " members are not a gapless partition at byte " +
             std::to_string(manifestEntry(const_cast<json&>(manifest), hc)["members"][1]["offset"].get<int>())},
        {"members end early", [&](json& m) { manifestEntry(m, hc)["members"].erase(2); },
         hc + " members describe " +
             std::to_string(manifestEntry(const_cast<json&>(manifest), hc)["members"][2]["offset"].get<int>()) +
             " of " + std::to_string(manifestEntry(const_cast<json&>(manifest), hc)["bytes"].get<int>()) + " bytes"},
        {"member runs past",
         [&](json& m) {
             json& members = manifestEntry(m, hc)["members"];
             const int end = manifestEntry(m, hc)["bytes"];
             // The last member keeps its offset and grows to end 4 bytes beyond the blob. In a
             // 100-byte blob with the last member at 80 it would get 100 - 80 + 4 = 24 bytes and
             // end at 104.
             members[2] = member(members[2]["offset"],
                                 static_cast<std::uint64_t>(end) - members[2]["offset"].get<std::uint64_t>() + 4,
                                 "hc_head_base");
         },
         "hc_head_base range runs past its " +
             std::to_string(manifestEntry(const_cast<json&>(manifest), hc)["bytes"].get<int>()) + "-byte blob"},
        {"tensor twice", [&](json& m) { manifestEntry(m, hc)["members"][0]["source_tensor"] = "norm.weight"; },
         "global tensor 'norm.weight' is empty or appears more than once"},
        {"F32 of the wrong length", [&](json& m) { manifestEntry(m, hc)["members"][1]["shape"] = {3}; },
         "hc_head_scale byte length does not match F32[3]"},
        {"unsupported dtype", [&](json& m) { manifestEntry(m, hc)["members"][1]["dtype"] = "F16"; },
         "hc_head_scale has unsupported dtype or invalid shape"},
        {"norm as F32",
         [](json& m) {
             m["files"][2]["dtype"] = "F32";
             // 128 F32 values take 512 bytes, exactly as many as 256 BF16 values. The file length
             // and the declared shape therefore still agree, and only the list of required tensors
             // can refuse the entry.
             m["files"][2]["shape"] = {128};
         },
         "global manifest has no required BF16[256] tensor 'norm.weight'"},
        {"no head", [](json& m) { m["files"][1]["source_tensor"] = "other.weight"; },
         "global manifest has no required BF16[" + std::to_string(v) + ", 256] tensor 'head.weight'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each case, because the edits are destructive and would otherwise pile up
        // from one case to the next.
        manifest = readManifest(folder);
        c.change(manifest);
        // Taken right before the attempt, so the comparison at the end of the loop covers just
        // this one open: a refusal halfway through must close whatever it had opened.
        const std::size_t descriptors = openDescriptorCount();
        const std::string got = artifactMessage([&] { (void)open(c.id); });
        // The rest of a decoding message is the decoder's own text, so only the fixed start is
        // compared.
        if (c.expected.ends_with("decoded: ")) {
            EXPECT_TRUE(got.starts_with(c.expected)) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
        EXPECT_EQ(openDescriptorCount(), descriptors);
    }
}

// The census works on manifest text and an id alone, with no folder or file access passed in. Its
// rules therefore concern what the manifest declares, not what lies on disk.
TEST_F(GlobalUnit, ManifestCensusRefusals) {
    const std::string text = manifest.dump();
    EXPECT_EQ(artifactMessage([&] { (void)DeepSeekV4GlobalArtifact::manifestCensus(text, "global01"); }),
              "manifest unit 'global00' does not name rooted unit 'global01'");
    // Any name is accepted here as long as the manifest and the caller agree on it; the census
    // asks for no "global" prefix.
    json other = manifest;
    other["unit"] = "custom";
    EXPECT_EQ(artifactMessage([&] { (void)DeepSeekV4GlobalArtifact::manifestCensus(other.dump(), "custom"); }),
              "<no error>");
    json onlyHead = manifest;
    // Drops the embedding table, so the head alone is left and the pair is incomplete.
    onlyHead["files"].erase(0);
    EXPECT_EQ(artifactMessage([&] { (void)DeepSeekV4GlobalArtifact::manifestCensus(onlyHead.dump(), "global00"); }),
              "global00 does not declare both global tables");
    json wrong = manifest;
    wrong["files"][1]["bytes"] = 2;
    EXPECT_EQ(artifactMessage([&] { (void)DeepSeekV4GlobalArtifact::manifestCensus(wrong.dump(), "global00"); }),
              "head.weight byte length does not match its declared shape");
    // Starts again from the good manifest, so the byte length of 2 does not carry over. As F32 the
    // head would need twice its declared bytes, yet the message speaks of the dtype, which shows
    // that the dtype is judged before the length.
    wrong = manifest;
    wrong["files"][1]["dtype"] = "F32";
    EXPECT_EQ(artifactMessage([&] { (void)DeepSeekV4GlobalArtifact::manifestCensus(wrong.dump(), "global00"); }),
              "head.weight is not a row-addressable BF16 table");
}

TEST(GlobalUnitPrices, HeadParameterReadsAreWholeGranulesAndOneMoreEachAndSaturate) {
    constexpr std::uint64_t granule = 16384;
    EXPECT_EQ(DeepSeekV4GlobalArtifact::headParameterBytes({}), 0u);
    // Each size is rounded up to whole granules and then charged one more: 1 byte costs 2
    // granules, 16384 bytes cost 2, and 16385 bytes cost 3. Together that makes 7 granules, or
    // 114688 bytes.
    EXPECT_EQ(DeepSeekV4GlobalArtifact::headParameterBytes({1, granule, granule + 1}),
              (1 + 1) * granule + (1 + 1) * granule + (2 + 1) * granule);
    // A manifest may state any size: a tensor near 2^64 bytes, or sizes whose sum passes it, price the
    // reads at the largest value instead of wrapping to a small one.
    EXPECT_EQ(DeepSeekV4GlobalArtifact::headParameterBytes({UINT64_MAX - 5}), UINT64_MAX);
    // The two sizes add up to 2^64 - 2, which would still fit. Rounding each up to 2^63 and adding
    // the extra granules is what passes the limit, so the sum has to saturate as well as the
    // single price.
    EXPECT_EQ(DeepSeekV4GlobalArtifact::headParameterBytes({UINT64_MAX / 2, UINT64_MAX / 2}), UINT64_MAX);
}

TEST_F(GlobalUnit, RowRequestRefusals) {
    const auto unit = open();
    // Compared again at the end: none of the refusals below may open a file, so the arguments have
    // to be checked ahead of any I/O.
    const int before = opens;
    EXPECT_EQ(artifactMessage([&] { (void)unit->embeddingRows({}, uncancelled); }),
              "embedding request contains no token ids");
    // Token id v is the first one outside the table. The valid id before it does not help, since
    // one bad id refuses the whole request.
    EXPECT_EQ(artifactMessage([&] {
                  (void)unit->embeddingRows({0, v}, uncancelled);
              }),
              "token id " + std::to_string(v) + " is outside 0..<" + std::to_string(v));
    // The start row is valid but the end is not: v - 1 plus 2 rows ends at v + 1, one row beyond
    // the table.
    EXPECT_EQ(artifactMessage([&] { (void)unit->headRows(v - 1, 2, uncancelled); }),
              "head rows " + std::to_string(v - 1) + "..<" + std::to_string(v + 1) + " exceed the vocabulary");
    EXPECT_EQ(artifactMessage([&] { (void)unit->headRows(0, 17, uncancelled); }),
              "head row request must be positive and no larger than 16");
    // A negative start shares the message for a bad row count, although the count of 1 is fine
    // here.
    EXPECT_EQ(artifactMessage([&] { (void)unit->headRows(-1, 1, uncancelled); }),
              "head row request must be positive and no larger than 16");
    // Start plus count would overflow a signed 64-bit value. The end is held at the maximum, which
    // is why the message shows the same number twice instead of a negative end.
    EXPECT_EQ(artifactMessage([&] { (void)unit->headRows(std::numeric_limits<std::int64_t>::max(), 1, uncancelled); }),
              "head rows 9223372036854775807..<9223372036854775807 exceed the vocabulary");
    const auto hidden = tensor::ones({1, static_cast<std::int32_t>(h)}, tensor::float32);
    const DeepSeekV4BoundaryReclaimPolicy policy;
    EXPECT_EQ(artifactMessage([&] { (void)unit->logits(hidden, 0, policy, uncancelled); }),
              "logit row window must be inside 1...16");
    EXPECT_EQ(artifactMessage([&] { (void)unit->logits(hidden, 17, policy, uncancelled); }),
              "logit row window must be inside 1...16");
    EXPECT_EQ(artifactMessage([&] {
                  (void)unit->logits(tensor::ones({2, static_cast<std::int32_t>(h)}, tensor::float32), std::nullopt,
                                     policy, uncancelled);
              }),
              "final hidden must be [1, 256], got [2, 256]");
    // This tensor has the right number of values but lacks the leading dimension of 1, so the
    // check has to look at the rank and not just at the element count.
    EXPECT_EQ(artifactMessage([&] {
                  (void)unit->logits(tensor::ones({static_cast<std::int32_t>(h)}, tensor::float32), std::nullopt,
                                     policy, uncancelled);
              }),
              "final hidden must be [1, 256], got [256]");
    EXPECT_EQ(opens, before);
}

// A window of 7 differs from the maximum of 16, so the caller's value is what divides the rows.
// Unless v is a multiple of 7, the last window is shorter than the others.
TEST_F(GlobalUnit, LogitsReadWindowsInOrderAndCountTheBytesRead) {
    const auto unit = open();
    int checks = 0;
    const std::vector<float> logits = unit->logits(tensor::ones({1, static_cast<std::int32_t>(h)}, tensor::float32), 7,
                                                   DeepSeekV4BoundaryReclaimPolicy(), [&] { ++checks; });
    EXPECT_EQ(static_cast<std::int64_t>(logits.size()), v);
    // The total equals v rows of h values at 2 bytes each, so no row is fetched twice or left out.
    // It is an absolute count, which also shows that opening the unit landed no dense bytes.
    EXPECT_EQ(denseBytesRead(), static_cast<std::uint64_t>(v * h * 2));
    EXPECT_GT(checks, 0);
}

TEST_F(GlobalUnit, CancellationDuringTheLastWindowIsReported) {
    const auto unit = open();
    // Rounds up, so a partly filled last window counts too: v = 40 would give (40 + 15) / 16 = 3
    // windows.
    const std::int64_t windows = (v + 15) / 16;
    // Per window: the loop's test, one before the read chunk and one after it.
    const std::int64_t lastWindowCall = (windows - 1) * 3 + 3;
    // With those 3 windows the ninth call would be the last one, made after the final chunk has
    // been read. If the unit skipped that call, logits would return normally and the cancellation
    // would be lost.
    std::int64_t calls = 0;
    bool cancelled = false;
    const auto check = [&] {
        ++calls;
        if (calls == lastWindowCall) cancelled = true;
        if (cancelled) throw std::runtime_error("cancelled");
    };
    EXPECT_THROW((void)unit->logits(tensor::ones({1, static_cast<std::int32_t>(h)}, tensor::float32), std::nullopt,
                                    DeepSeekV4BoundaryReclaimPolicy(), check),
                 std::runtime_error);
}

// The first pass reads the head from its file and leaves it in the tier; the second must give
// identical logits from memory alone.
TEST_F(GlobalUnit, ResidentHeadFillsOnTheFirstPassAndServesTheNext) {
    const auto unit = open();
    // The budget of 1 GiB is meant to hold the head of this small test model in full.
    auto tier = std::make_shared<DeepSeekV4PinnedWeightCache>(std::set<std::int64_t>{}, 1ull << 30, true);
    unit->attachPinnedTier(tier);
    const std::vector<float> first = logitsPass(*unit);
    EXPECT_TRUE(unit->hasResidentHead());
    const int opensAfterFirst = opens;
    const auto readAfterFirst = denseBytesRead();
    // Passes add to bytesServed, so the value before the second pass is subtracted to get what
    // that pass alone was served.
    const auto servedBefore = tier->metrics().bytesServed;
    const std::vector<float> second = logitsPass(*unit);
    EXPECT_EQ(second, first);
    EXPECT_EQ(opens, opensAfterFirst);
    EXPECT_EQ(denseBytesRead(), readAfterFirst);
    // The second pass takes the full table from the tier, v * h values of 2 bytes, which matches
    // the unchanged file counters above.
    EXPECT_EQ(tier->metrics().bytesServed - servedBefore, static_cast<std::uint64_t>(v * h * 2));
    const auto residentBefore = tier->metrics();
    unit->releaseResidentHead();
    EXPECT_FALSE(unit->hasResidentHead());
    EXPECT_NE(tier->metrics(), residentBefore);
    const auto afterRelease = tier->metrics();
    // Releasing again with nothing resident must leave the metrics alone; otherwise the tier would
    // give back the same bytes twice.
    unit->releaseResidentHead();
    EXPECT_EQ(tier->metrics(), afterRelease);
}

TEST_F(GlobalUnit, ATierTooSmallForTheHeadIsDetached) {
    const auto unit = open();
    // 100 bytes cannot hold even one head row, which takes 256 * 2 = 512 bytes. The pass itself
    // still has to succeed, now without a tier.
    unit->attachPinnedTier(std::make_shared<DeepSeekV4PinnedWeightCache>(std::set<std::int64_t>{}, 100, true));
    (void)logitsPass(*unit);
    EXPECT_EQ(unit->pinnedTier(), nullptr);
    EXPECT_FALSE(unit->hasResidentHead());
    // The head is read again, through the file registered at the first pass.
    const auto before = denseBytesRead();
    (void)logitsPass(*unit);
    EXPECT_EQ(denseBytesRead() - before, static_cast<std::uint64_t>(v * h * 2));
}

TEST_F(GlobalUnit, HeadParametersLoadOnceAndANonFiniteScaleFails) {
    const auto unit = open();
    (void)unit->headParameters(uncancelled);
    // Taken after the first load, so an equal count later means that the second call was answered
    // from the values the unit kept.
    const auto before = denseBytesRead();
    (void)unit->headParameters(uncancelled);
    EXPECT_EQ(denseBytesRead(), before);

    // The process id in the name keeps test processes that run at the same time out of each
    // other's folders.
    const fs::path copy = fs::temp_directory_path() / ("v4-global-nan-" + std::to_string(::getpid()));
    damagedCopy(copy, {"global00/hc_head.f32"});
    const json& members = manifestEntry(manifest, "hc_head.f32")["members"];
    std::uint64_t scaleOffset = 0;
    // The offset is looked up by tensor name, so the test does not depend on the order of the
    // members inside the blob.
    for (const json& m : members) {
        if (m["source_tensor"] == "hc_head_scale") scaleOffset = m["offset"];
    }
    {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // Opening for both reading and writing keeps the existing content, whereas writing alone
        // would truncate the file. The enclosing block closes the stream, so the value is on its
        // way to the file before the unit is opened.
        std::fstream io(copy / "global00" / "hc_head.f32", std::ios::in | std::ios::out | std::ios::binary);
        io.seekp(static_cast<std::streamoff>(scaleOffset));
        io.write(reinterpret_cast<const char*>(&nan), 4);
    }
    // Opening succeeds, because four bytes were overwritten in place and the length still matches.
    // The bad value comes to light only when the parameters are loaded.
    const auto damaged = open("global00", copy / "global00");
    EXPECT_EQ(artifactMessage([&] { (void)damaged->headParameters(uncancelled); }),
              "hc_head_scale contains a non-finite value");
    const auto afterFailure = denseBytesRead();
    EXPECT_EQ(artifactMessage([&] { (void)damaged->headParameters(uncancelled); }),
              "hc_head_scale contains a non-finite value");
    // A failed load is not remembered: the second attempt reads from the file again and reaches
    // the same refusal.
    EXPECT_GT(denseBytesRead(), afterFailure);
    fs::remove_all(copy);
}

TEST_F(GlobalUnit, AGrownFileIsRefusedBeforeItIsRead) {
    const fs::path copy = fs::temp_directory_path() / ("v4-global-grown-" + std::to_string(::getpid()));
    damagedCopy(copy, {"global00/embed.weight.bin"});
    const auto unit = open("global00", copy / "global00");
    // The file grows after the open, which had seen the right length. Row 1 is still at its old
    // place and could be read without trouble, so only a second length check at reading time can
    // notice the change.
    growFile(copy / "global00" / "embed.weight.bin", 2);
    EXPECT_EQ(artifactMessage([&] { (void)unit->embeddingRows({1}, uncancelled); }),
              (copy / "global00" / "embed.weight.bin").string() + " changed length after manifest reconciliation");
    EXPECT_EQ(denseBytesRead(), 0u);
    fs::remove_all(copy);
}

TEST(BoundaryReclaimPolicy, ThresholdAndObservations) {
    // The threshold is the budget less a tenth of it in whole numbers: 1000 - 100 = 900, 15 - 1 =
    // 14 and 9 - 0 = 9. Taking nine tenths directly would round the last two down to 13 and 8.
    EXPECT_EQ(DeepSeekV4BoundaryReclaimPolicy(1000).thresholdBytes(), 900u);
    EXPECT_EQ(DeepSeekV4BoundaryReclaimPolicy(15).thresholdBytes(), 14u);
    EXPECT_EQ(DeepSeekV4BoundaryReclaimPolicy(9).thresholdBytes(), 9u);
    // A budget of 0 gives a threshold of 0, which is reached before anything is observed. Without
    // a budget there is no threshold and each boundary reclaims.
    EXPECT_TRUE(DeepSeekV4BoundaryReclaimPolicy(0).shouldReclaim());
    EXPECT_TRUE(DeepSeekV4BoundaryReclaimPolicy().shouldReclaim());
    EXPECT_TRUE(DeepSeekV4BoundaryReclaimPolicy().reclaimsAtEveryBoundary());
    DeepSeekV4BoundaryReclaimPolicy policy(1000);
    EXPECT_FALSE(policy.shouldReclaim());
    policy.observe(899);
    EXPECT_FALSE(policy.shouldReclaim());
    policy.observe(900);
    EXPECT_TRUE(policy.shouldReclaim());
    // An observation replaces the one before it; it is neither added up nor kept as a peak, so a
    // low value switches reclaiming off again.
    policy.observe(10);
    EXPECT_FALSE(policy.shouldReclaim());
}

// A pass's room below the budget lowers the threshold, never raises it, and gives every boundary
// back once the pass alone fills the budget; a policy without a threshold keeps none.
TEST(BoundaryReclaimPolicy, APassRoomLowersTheThresholdToTheBudgetLessTheRoom) {
    struct Case {
        const char* name;
        std::uint64_t budget;
        std::vector<std::uint64_t> rooms;
        std::uint64_t threshold;
    };
    // The threshold is the smaller of 90 % of the budget and the budget less the widest room so
    // far. A room of 50 leaves 950, so 900 stands; 300 leaves 700, and a later 50 does not undo
    // that. A room of 5000 must end at 0, where an unsigned subtraction would wrap to a huge
    // number.
    const Case cases[] = {
        {"a small pass keeps 90 % of the budget", 1000, {50}, 900},
        {"a wide pass lowers it", 1000, {300}, 700},
        {"a narrower pass later does not raise it", 1000, {300, 50}, 700},
        {"a pass filling the budget reclaims always", 1000, {1000}, 0},
        {"a pass past the budget too", 1000, {5000}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeepSeekV4BoundaryReclaimPolicy policy(c.budget);
        for (const std::uint64_t room : c.rooms) policy.reserveRoomForPass(room);
        EXPECT_EQ(policy.thresholdBytes(), c.threshold);
        policy.observe(c.threshold);
        EXPECT_TRUE(policy.shouldReclaim());
        // A threshold of 0 has no value below it: subtracting 1 would wrap to the largest 64-bit
        // number, which is above the threshold.
        if (c.threshold > 0) {
            policy.observe(c.threshold - 1);
            EXPECT_FALSE(policy.shouldReclaim());
        }
    }
    DeepSeekV4BoundaryReclaimPolicy everyBoundary;
    everyBoundary.reserveRoomForPass(100);
    EXPECT_TRUE(everyBoundary.reclaimsAtEveryBoundary());
    EXPECT_FALSE(everyBoundary.thresholdBytes().has_value());
}

TEST(BoundaryReclaimPolicy, ReclaimBooksOneEventOnlyWithAccounting) {
    // A null accounting is allowed, and the reclaim then runs without booking anything.
    reclaimAtBoundary(nullptr);
    DeepSeekV4PhaseAccounting accounting(nullptr);
    reclaimAtBoundary(&accounting);
    reclaimAtBoundary(&accounting);
    EXPECT_EQ(accounting.bracket(DeepSeekV4PhaseAccounting::Phase::reclaim).count, 2);
}

}  // namespace
}  // namespace corvane

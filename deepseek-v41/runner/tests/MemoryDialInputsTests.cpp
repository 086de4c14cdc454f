// The V4.1 memory dial's inputs: manifest rules case by case, the published geometry's figures,
// the floor of a plan, and the profile of the generated artifact against a count by hand of its
// files and plan.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/tests/V41ArtifactFixture.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "deepseek-v41/runner/tests/BoundV41Artifact.hpp"
#include "deepseek-v41/runner/tests/V41PlanFixture.hpp"
#include "platform/testing/TestArtifactCache.hpp"
#include "runs/contract/RunError.hpp"
#include "runs/memory/MemoryDialError.hpp"
#include "verification/testing/VerifiedTree.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace DeepSeekV41MemoryDialInputs;
using Policy = DeepSeekV41ProductMemoryBudget::Policy;

// The largest 64-bit value. It serves as a declared budget that a plan cannot exceed, and as an
// operand that pushes a sum or product in the code under test past its range.
constexpr std::uint64_t noBudget = std::numeric_limits<std::uint64_t>::max();

// Builds a manifest.json text around the given file entries. Unit, source repository and revision
// are filled in because decoding refuses a manifest without its source identity (see
// noSourceIdentity), and the extra "other" key checks in passing that an unknown key is tolerated.
// Pass a different unit to test the name check or to write a global00 manifest.
std::string manifest(const std::vector<nlohmann::json>& files, const std::string& unit = "layers00") {
    nlohmann::json document = nlohmann::json::object();
    document["unit"] = unit;
    document["source_repo"] = "example/model";
    document["source_revision"] = "abc123";
    document["files"] = files;
    document["other"] = "ignored";
    return document.dump();
}

// The smallest valid payload entry. Cases add blob(1) so that a unit has some deterministic bytes
// to read and the refusal under test comes from the other entry.
nlohmann::json blob(std::uint64_t bytes) { return {{"name", "dense.bin"}, {"kind", "blob"}, {"bytes", bytes}}; }

// An expert container entry that defaults to two tiles of two experts, each 32 rows by 64 columns
// of four-bit elements. Keys in extra replace the defaults or are added to them, so a case states
// just what it changes. The byte size is not derived from the geometry: the caller must keep the
// two consistent, or make them disagree on purpose.
nlohmann::json experts(const std::string& name, std::uint64_t bytes, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json file{{"name", name},         {"kind", "tile-container"}, {"bytes", bytes}, {"count", 2},
                        {"cols", 64},           {"rows_per_member", 32},    {"group", 32},    {"element_bits", 4},
                        {"members_per_tile", 2}};
    file.update(extra);
    return file;
}

// Runs f and turns its refusal into text that can be compared. Only DeepSeekV41Error is caught, so
// another exception type escapes and fails the test instead of passing as a refusal. The "no
// refusal" result must stay distinct from real messages, because the manifest cases compare
// against it for input that decodes.
template <typename F>
std::string artifactRefusal(F&& f) {
    try {
        f();
    } catch (const DeepSeekV41Error& error) {
        return error.message();
    }
    return "no refusal";
}

// One manifest text and the refusal expected for it. A refusal ending in ": " is compared as a
// prefix, any other as the whole message, so a new case with a fixed message must not end that
// way.
struct ManifestCase {
    const char* name;
    std::string text;
    std::string refusal;  // empty: decodes
};

class V41BlockManifest : public testing::TestWithParam<ManifestCase> {};

// The rooted unit passed in is layers00 throughout, so a case that tests the unit name changes the
// manifest's side. An empty expected refusal does not end in ": " and therefore takes the exact
// branch, where it becomes "no refusal".
TEST_P(V41BlockManifest, FollowsTheCensusRules) {
    const ManifestCase& c = GetParam();
    const std::string got = artifactRefusal([&] { (void)blockCensus(c.text, "layers00"); });
    if (c.refusal.ends_with(": ")) {
        EXPECT_TRUE(got.starts_with(c.refusal)) << got;  // the decoder's own words follow
    } else {
        EXPECT_EQ(got, c.refusal.empty() ? "no refusal" : c.refusal);
    }
}

// A tile of two experts of 32 x 64 four-bit elements (1,024 packed + 64 scale bytes each) is 2,176
// bytes; two tiles after the header.
constexpr std::uint64_t pairTiles = 16'384 + 2 * 2'176;

// Several cases sit right at a limit. In expertsLargerThanTiles the payload is 4,352 - 2 = 4,350
// bytes, or 2,175 a tile, one short of the 2,176 that two experts need. In expertCountOverflows
// 2^62 tiles of 4 members make 2^64, and in readSumOverflows the largest value plus 1 wraps to 0.
// In oneBytePastTheHeader the single payload byte could not hold an expert either, yet it decodes
// under the name x-w9, where the same kind of mismatch under experts-w2 is refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, V41BlockManifest,
    testing::Values(
        ManifestCase{"notJSON", "{", "manifest.json could not be decoded: "},
        ManifestCase{"otherUnit", manifest({blob(1)}, "layers01"),
                     "manifest unit 'layers01' does not name rooted unit 'layers00'"},
        ManifestCase{"noFiles", manifest({}), "layers00 contains no payload files"},
        ManifestCase{"wrongType", manifest({{{"name", "a"}, {"kind", "blob"}, {"bytes", "1"}}}),
                     "manifest.json could not be decoded: "},
        // Decoded as the unit decodes it when opened: what the open refuses, the dial does.
        ManifestCase{"noSourceIdentity",
                     R"({"unit": "layers00", "files": [{"name": "a", "kind": "blob", "bytes": 1}]})",
                     "manifest.json could not be decoded: "},
        ManifestCase{"fractionalInteger", manifest({{{"name", "a"}, {"kind", "blob"}, {"bytes", 1.0}}}),
                     "manifest.json could not be decoded: "},
        ManifestCase{"negativeRows", manifest({{{"name", "a"}, {"kind", "blob"}, {"bytes", 1}, {"rows", -1}}}),
                     "manifest.json could not be decoded: "},
        ManifestCase{"engramPagesOverflow",
                     manifest({blob(1),
                               {{"name", "e.part0"},
                                {"kind", "engram-part"},
                                {"bytes", 10},
                                {"pages", noBudget},
                                {"page_bytes", 1}}}),
                     "e.part0's pages x page_bytes exceeds the 64-bit range"},
        ManifestCase{"onlyEngram", manifest({{{"name", "e.bin"}, {"kind", "engram-part"}, {"bytes", 10}}}),
                     "layers00 declares no deterministic bytes for a pass to read"},
        ManifestCase{"unknownKind", manifest({{{"name", "x.bin"}, {"kind", "zip"}, {"bytes", 10}}}),
                     "x.bin uses unsupported payload kind 'zip'"},
        ManifestCase{"headerOnly", manifest({blob(1), experts("experts-w1.mxfp4tile", 16'384)}),
                     "experts-w1.mxfp4tile declares no tile count or no payload beyond its header"},
        ManifestCase{"oneBytePastTheHeader", manifest({blob(1), experts("x-w9.mxfp4tile", 16'385, {{"count", 1}})}),
                     ""},
        ManifestCase{"noCount", manifest({blob(1), experts("experts-w1.mxfp4tile", pairTiles, {{"count", 0}})}),
                     "experts-w1.mxfp4tile declares no tile count or no payload beyond its header"},
        ManifestCase{"tensorWithoutGeometry",
                     manifest({{{"name", "wq.fp8tile"},
                                {"kind", "tile-container"},
                                {"bytes", 20'000},
                                {"count", 1},
                                {"source_tensor", "layers.0.attn.wq_a.weight"},
                                {"rows", 4}}}),
                     "wq.fp8tile names a source tensor without a declared geometry"},
        ManifestCase{"expertsLargerThanTiles", manifest({blob(1), experts("experts-w2.mxfp4tile", pairTiles - 2)}),
                     "experts-w2.mxfp4tile states experts larger than its tiles"},
        ManifestCase{"geometryOverflows",
                     manifest({{{"name", "wq.fp8tile"},
                                {"kind", "tile-container"},
                                {"bytes", 20'000},
                                {"count", 1},
                                {"source_tensor", "t"},
                                {"rows", std::int64_t{1} << 40},
                                {"cols", std::int64_t{1} << 40},
                                {"group", 32},
                                {"element_bits", 8}}}),
                     "wq.fp8tile's rows x cols x element_bits exceeds the 64-bit range"},
        ManifestCase{"expertCountOverflows",
                     manifest({blob(1), experts("experts-w1.mxfp4tile", noBudget,
                                                {{"count", std::int64_t{1} << 62},
                                                 {"members_per_tile", 4},
                                                 {"rows_per_member", 1},
                                                 {"cols", 1}})}),
                     "experts-w1.mxfp4tile's count x members_per_tile exceeds the 64-bit range"},
        ManifestCase{"readSumOverflows", manifest({blob(noBudget), blob(1)}),
                     "layers00 declares no deterministic bytes for a pass to read"}),
    [](const testing::TestParamInfo<ManifestCase>& info) { return std::string(info.param.name); });

// Mixes well-formed entries with ones that the census must tolerate, and lists the projections out
// of order (w3, w1, w2), so that a result in file order would fail.
TEST(V41BlockCensus, CountsTensorsBlobsAndExpertProjectionsInProjectionOrder) {
    // Besides the plain entries: a "members" value that is not a table leaves experts-w2 a
    // projection, an empty source_tensor counts as none and leaves its container an expert one,
    // while zero rows per member or a name that does not fit the pattern gives no projection at
    // all.
    const std::string text = manifest({
        experts("experts-w3.mxfp4tile", pairTiles),
        {{"name", "wq.fp8tile"},
         {"kind", "tile-container"},
         {"bytes", 16'384 + 4'096},
         {"count", 1},
         {"source_tensor", "layers.0.attn.wq_a.weight"},
         {"rows", 64},
         {"cols", 64},
         {"group", 32},
         {"element_bits", 8}},
        experts("experts-w1.mxfp4tile", pairTiles, {{"members_per_tile", 1}, {"count", 4}}),
        experts("experts-w2.mxfp4tile", pairTiles, {{"members", "not a table"}}),
        experts("odd-name.mxfp4tile", 16'384 + 2 * 9'000, {{"members_per_tile", 1}}),
        experts("experts-w2b-w2.mxfp4tile", pairTiles, {{"rows_per_member", 0}}),
        experts("experts-w1.mxfp4tile", pairTiles, {{"source_tensor", ""}}),
        blob(300),
        {{"name", "engram.part0"}, {"kind", "engram-part"}, {"bytes", 1'000'000}},
    });
    const BlockCensus census = blockCensus(text, "layers00");
    EXPECT_EQ(census.readBytesPerPass, 16'384u + 4'096 + 300);
    // The 64 x 64 eight-bit tensor takes 4,096 bytes, its scales one byte for each group of 32
    // columns in each row (64 x 2 = 128), and the blob 300, which makes 4,524. Expert containers
    // add nothing here, nor does the engram part, which declares no pages.
    EXPECT_EQ(census.pinnedResidentBytes, 64u * 64 + 64 * 2 + 300);
    EXPECT_EQ(census.widestExpandedScaleGridBytes, 64u * 2);
    // A slot is a container's payload divided by its experts: 18,000 / 2 = 9,000 for the odd name,
    // against 4,352 / 4 = 1,088 for the others.
    EXPECT_EQ(census.widestExpertSlotBytes, 9'000u) << "the odd name still widens the slot";
    using P = BlockCensus::ExpertProjection;
    // Each entry holds the projection index (the number after "w" less one), the expert count, the
    // members per tile, and the packed and scale bytes of one expert. Both w1 containers hold four
    // experts, as 4 x 1 and as 2 x 2, and stay separate entries.
    EXPECT_EQ(census.expertProjections,
              (std::vector<P>{{0, 4, 1, 1'024, 64}, {0, 4, 2, 1'024, 64}, {1, 4, 2, 1'024, 64}, {2, 4, 2, 1'024, 64}}));
}

// The expected figures are the head's bytes twice, the embedding's bytes, and the embedding bytes
// read for one token.
TEST(V41Globals, ReadsHeadAndEmbeddingFromBlobsAndMemberTables) {
    const std::string text = manifest(
        {
            {{"name", "head.bin"}, {"kind", "blob"}, {"bytes", 100}, {"source_tensor", "head.weight"}},
            {{"name", "tiles"}, {"kind", "tile-container"}, {"bytes", 1}, {"source_tensor", "embed.weight"}},
            {{"name", "g.bin"},
             {"kind", "blob"},
             {"bytes", 900},
             {"members",
              {{{"source_tensor", "head.weight"}, {"dtype", "bf16"}, {"shape", {8, 4}}, {"offset", 0}, {"bytes", 640}},
               {{"source_tensor", "embed.weight"},
                {"dtype", "bf16"},
                {"shape", {10, 4}},
                {"offset", 640},
                {"bytes", 805}}}}},
        },
        "global00");
    // The head's 640 bytes come from the member table of g.bin, not from the 100-byte head.bin
    // listed before it. One embedding row is 805 / 10 = 80 bytes, since the division drops the
    // remainder.
    EXPECT_EQ(globals(text, "global00"), (DeepSeekV4MemoryDial::Globals{640, 640, 805, 80}));
    // Here neither tensor has a usable member table, so the source_tensor and size of the file
    // itself supply the figures.
    const std::string unshaped = manifest(
        {{{"name", "e.bin"}, {"kind", "blob"}, {"bytes", 512}, {"source_tensor", "embed.weight"}},
         {{"name", "h.bin"}, {"kind", "blob"}, {"bytes", 7}, {"source_tensor", "head.weight"}, {"members", {}}}},
        "global00");
    EXPECT_EQ(globals(unshaped, "global00"), (DeepSeekV4MemoryDial::Globals{7, 7, 512, 512}))
        << "no shape: read whole per token";
    // A head alone is not enough: a global unit has to publish the embedding too.
    EXPECT_EQ(artifactRefusal([] {
                  (void)globals(
                      manifest({{{"name", "h.bin"}, {"kind", "blob"}, {"bytes", 7}, {"source_tensor", "head.weight"}}},
                               "global00"),
                      "global00");
              }),
              "global00 publishes no output head and embedding table");
}

// The figures agree with each other: 120 parts of 37,601,280 bytes make the 4,512,153,600 read per
// token, and a part's resident size is 64 times what one token reads of it.
TEST(V41PublishedGeometry, ProjectionFiguresAndTheBufferLimit) {
    const ProjectionParts all = publishedRoutedExpertParts(std::nullopt);
    ASSERT_EQ(all.parts.size(), 120u);
    EXPECT_EQ(all.parts[0].readBytesPerToken, 37'601'280u);
    EXPECT_EQ(all.parts[0].residentBytes, 2'406'481'920u);
    EXPECT_EQ(all.expertBytesPerToken, 4'512'153'600u);
    // The limit applies to a part's larger slab, not to the whole part. The packed slab is
    // 2,264,924,160 bytes and the scales are the remaining 141,557,760, so this limit just admits
    // each part although its resident total is higher.
    EXPECT_EQ(publishedRoutedExpertParts(2'264'924'160).parts.size(), 120u);
    // One byte less and no part can be held resident. The bytes read per token stay the same,
    // because the experts must be read whether or not they can be pinned.
    const ProjectionParts none = publishedRoutedExpertParts(2'264'924'159);
    EXPECT_TRUE(none.parts.empty());
    EXPECT_EQ(none.expertBytesPerToken, 4'512'153'600u);
    // Experts read in place keep only the scale scratch beside the read arena.
    EXPECT_EQ(publishedRetainedHostBytes(Policy::macOS()), 4'915'200u);
    EXPECT_EQ(publishedRetainedHostBytes(Policy::iOS()), 4'915'200u);
    EXPECT_EQ(workingReserveMarginBytes, 268'435'456u);
}

// Packed and scale bytes form separate slabs, each rounded by itself. With 4,096-byte pages, two
// experts of 2,048 fill one page exactly and their 2 scale bytes stay 2; a slab of 4,097 grows to
// 8,192 and its scale byte stays 1. The token read is never rounded: 3 experts of 2,049 and 3 of
// 4,098 bytes.
TEST(V41ProjectionParts, SlabsOfAtMostOnePageAreExactAndLargerOnesWholePages) {
    ProjectionParts parts;
    addProjection(parts, "layers00", 0, {0, 2, 1, 2'048, 1}, 3, std::nullopt, 4'096);
    addProjection(parts, "layers00", 0, {1, 1, 1, 4'097, 1}, 3, std::nullopt, 4'096);
    EXPECT_EQ(parts.parts[0].residentBytes, 4'096u + 2);
    EXPECT_EQ(parts.parts[1].residentBytes, 8'192u + 1);
    EXPECT_EQ(parts.expertBytesPerToken, 3u * 2'049 + 3u * 4'098);
    // 2^40 experts of 2^40 bytes would be 2^80, which must raise an error and not wrap to a small
    // resident size.
    EXPECT_THROW(addProjection(parts, "layers01", 1, {0, std::int64_t{1} << 40, 1, std::int64_t{1} << 40, 0}, 1,
                               std::nullopt, 4'096),
                 RunError);
}

// The small distinct values show where each field goes: 1 to 6 add up to the 21 in the reserve,
// and the pool's 7 stays a term of its own. A field that was dropped or counted twice would change
// the sum.
TEST(V41WorkingSetFloor, TakesTheWiderTransientAndSumsTheReserve) {
    DeepSeekV41ProductMemoryPlan plan;
    plan.transientExecutionBytes = 3'200'000'000;
    plan.expertPoolBytes = 7;
    plan.retainedStateBytes = 1;
    plan.replacementBlockStateBytes = 2;
    plan.contextTransientBytes = 3;
    plan.prefillPassTransientBytes = 4;
    plan.mlxCacheBytes = 5;
    plan.retainedHostBytes = 6;
    const auto mac = workingSetFloor(plan, Policy::macOS());
    ASSERT_TRUE(mac.has_value());
    EXPECT_EQ(*mac, WorkingSetFloor(5'200'000'000, 7, 21 + workingReserveMarginBytes));
    EXPECT_FALSE(mac->transientBytesPerPinnedLayer.has_value());
    // The per-layer transient is set under the iOS policy alone; here it is 3,200,000,000 / 40.
    EXPECT_EQ(workingSetFloor(plan, Policy::iOS())->transientBytesPerPinnedLayer, 80'000'000u);
    // The other reserve terms push the sum past 64 bits. The floor is then absent, so callers have
    // to test the optional before they use it.
    plan.mlxCacheBytes = noBudget;
    EXPECT_FALSE(workingSetFloor(plan, Policy::macOS()).has_value());
}

using v41runnertest::boundV41Artifact;

// Supplies fixed device figures in place of the machine's own, so that the expected parts do not
// depend on the GPU the test runs on.
GPUResidencyLimits::Probe noBufferLimit() {
    return [] { return std::optional<GPUResidencyLimits::DeviceFigures>({std::uint64_t{1} << 34, 0, 0}); };
}

// The test's own version of the slab rounding: exact up to one page, whole pages above. It asks
// the system for the page size, so the hand count follows the machine; with 4,096-byte pages 4,097
// becomes 8,192, with 16,384-byte pages it stays 4,097.
std::uint64_t pages(std::uint64_t bytes) {
    const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return bytes <= page ? bytes : (bytes + page - 1) / page * page;
}

// Recomputes the figures from two independent sources, the sizes of the files on disk and the
// generator's plan, without going through the manifests that the code under test decodes.
TEST(V41MemoryDialProfile, TheGeneratedArtifactsCensusEqualsAHandCount) {
    const auto bound = boundV41Artifact("census", false);
    const ArtifactFigures figures = readArtifactFigures(bound.reference, noBufferLimit());
    const auto& plan = v41testing::goodPlan();
    const DeepSeekV41Config& config = figures.configuration;

    std::vector<std::uint64_t> read;
    std::vector<std::uint64_t> resident;
    std::uint64_t perToken = 0;
    std::vector<DeepSeekV4MemoryDial::RoutedExpertPart> parts;
    std::uint64_t widestSlot = 0;
    // Blocks are visited in order because read and resident are compared by position with the
    // per-layer vectors.
    for (std::int64_t block = 0; block < config.numberOfLayers; ++block) {
        const std::string unit = "layers" + std::string(block < 10 ? "0" : "") + std::to_string(block);
        const v41generator::PlannedUnit& planned = plan.unit(unit);
        std::uint64_t r = 0;
        std::uint64_t p = 0;
        std::uint64_t engramPages = 0;
        for (const auto& entry : fs::directory_iterator(v41testing::goodArtifact() / unit)) {
            const std::string name = entry.path().filename().string();
            const std::uint64_t bytes = fs::file_size(entry.path());
            // A pass reads a single-tensor container's tile, not its header.
            if (name.ends_with(".fp8tile")) r += bytes - 16'384;
            if (name.ends_with(".bin")) {
                r += bytes;
                p += bytes;
            }
            // An Engram part's 4 KiB pages after its header.
            if (name.ends_with(".crvneng")) engramPages += (bytes - 16'384) / 4096;
            // Four tiles of two experts each after the header.
            if (name.ends_with(".mxfp4tile")) widestSlot = std::max<std::uint64_t>(widestSlot, (bytes - 16'384) / 8);
        }
        // A pinned matrix holds one byte per element plus one scale byte for each 32 columns of
        // each row.
        for (const auto& matrix : planned.matrices) {
            p += static_cast<std::uint64_t>(matrix.rows * matrix.cols + matrix.rows * (matrix.cols / 32));
        }
        // An Engram block reads a page for each row a token looks up (never more than its table
        // has) and holds every page when pinned.
        const std::uint64_t held = std::max(p, r) + engramPages * 4096;
        // This has to follow the computation of held, which already includes every engram page;
        // raising r earlier could count some of them twice. With 8 rows looked up and a table of 5
        // pages, for example, the read grows by 5 x 4,096 = 20,480 bytes.
        if (config.isEngramBlock(block)) {
            const auto rows = static_cast<std::uint64_t>((config.engramMaximumNGramSize - 1) * config.engramHeadCount);
            r += std::min(rows, engramPages) * 4096;
        }
        read.push_back(r);
        resident.push_back(held);
        // Four-bit elements take half a byte and each group of 32 has one scale byte, so a 32 x 64
        // expert is 1,024 + 64 bytes. A token reads expertsPerToken of them, while the resident
        // size covers every expert in the block's order, with the two slabs rounded separately.
        for (const auto& projection : planned.experts) {
            const auto elements = static_cast<std::uint64_t>(projection.rowsPerMember * projection.cols);
            const std::uint64_t packed = elements / 2;
            const std::uint64_t scale = elements / 32;
            const std::uint64_t count = planned.expertOrder.size();
            const std::uint64_t readPerToken = (packed + scale) * static_cast<std::uint64_t>(config.expertsPerToken);
            perToken += readPerToken;
            parts.push_back({block, static_cast<std::int64_t>(projection.projection),
                             pages(count * packed) + pages(count * scale), readPerToken});
        }
    }
    EXPECT_EQ(figures.layerReadBytes, read);
    EXPECT_EQ(figures.layerResidentBytes, resident);
    EXPECT_EQ(figures.experts.expertBytesPerToken, perToken);
    EXPECT_EQ(figures.experts.parts, parts);
    EXPECT_EQ(figures.widestExpertSlotBytes, widestSlot);
    const auto& global = plan.unit("global00");
    const std::uint64_t head = global.plain("head.weight")->bytes.size();
    const auto* embedding = global.plain("embed.weight");
    // The last figure is one embedding row, the table's bytes divided by its first dimension.
    EXPECT_EQ(figures.globals, (DeepSeekV4MemoryDial::Globals{
                                   head, head, embedding->bytes.size(),
                                   embedding->bytes.size() / static_cast<std::uint64_t>(embedding->shape.front())}));
    // The unit preset's tiny tensors sit in containers whose framing is larger than the tensors: the
    // census still holds, priced no lower than a pass reads.
    const ArtifactProfile profile =
        load(bound.reference, Policy::macOS(), v41plantest::passTransient(), noBufferLimit());
    EXPECT_EQ(profile.census.layerReadBytes(), read);
    // The checks above are non-fatal, so a mismatch still reaches this removal of the bound copy.
    fs::remove_all(bound.location);
}

// Rebuilds the floor plan by hand from the artifact's figures and expects the loaded profile to
// carry the same floor. A change to the arguments that load plans with has to be repeated here.
TEST(V41MemoryDialProfile, AnArtifactOfWideTensorsGivesTheFloorOfTheFloorPlan) {
    const auto bound = boundV41Artifact("profile", true);
    const ArtifactFigures figures = readArtifactFigures(bound.reference, noBufferLimit());
    const ArtifactProfile profile =
        load(bound.reference, Policy::macOS(), v41plantest::passTransient(), noBufferLimit());
    EXPECT_EQ(profile.census.layerResidentBytes(), figures.layerResidentBytes);
    // The pool term is the read arena: two runs of k experts at their worst place in a tile, a block's
    // dense reads twice and once ahead, a head window and a round of rows.
    const DeepSeekV41ReadArena& arena = figures.readArena;
    // Guards the equality below: with empty arenas it could hold as 0 == 0 and prove nothing.
    EXPECT_GT(arena.expertRunBytes, 0u);
    EXPECT_GT(arena.denseBytes, 0u);
    EXPECT_EQ(profile.expertPoolBytes, arena.arenaBytes());

    // The budget is unlimited so that it cannot shape the plan, and the request is 768 + 256 =
    // 1,024 tokens. The expert stride comes from the widest slot, and the retained host bytes are
    // just the widest expanded scale grid.
    DeepSeekV41ProductMemoryBudget::PlanArguments floor;
    floor.declaredBudgetBytes = noBudget;
    floor.promptTokens = 768;
    floor.newTokens = 256;
    floor.readArenaBytes = arena.heldBytes();
    floor.readAheadArenaBytes = arena.readAheadBytes();
    floor.mlxCacheBytes = floorMLXCacheBytes;
    floor.expertTileStrideBytes = figures.widestExpertSlotBytes;
    floor.retainedHostBytes = figures.widestExpandedScaleGridBytes;
    floor.pricesLiveOperands = false;
    const auto plan = DeepSeekV41ProductMemoryBudget::plan(floor, figures.configuration, Policy::macOS(),
                                                           v41plantest::passTransient());
    EXPECT_EQ(profile.floor, *workingSetFloor(plan, Policy::macOS()));
    EXPECT_EQ(plan.prefillPassTransientBytes, 0u) << "the floor pass fills the envelope exactly";
    fs::remove_all(bound.location);
}

// The root names the same generated artifact that the hand count reads, so what is refused is the
// absent verification authority and not a damaged or missing folder.
TEST(V41MemoryDialProfile, NeedsARuntimeAuthority) {
    ArtifactReference reference;
    reference.root = v41testing::goodArtifact();
    try {
        (void)load(reference, Policy::macOS(), v41plantest::passTransient(), noBufferLimit());
        // Without this, a load that returned normally would let the test pass with no check made.
        FAIL() << "no refusal";
    } catch (const RunError& error) {
        EXPECT_EQ(std::string(error.what()),
                  "the artifact is not ready: the V4.1 memory dial requires complete rooted verification authority");
    }
}

}  // namespace
}  // namespace corvane

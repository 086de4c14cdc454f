/*
 * Pins the model catalog fixtures to literal values, so that a change to a model's identity, sizes
 * or memory figures shows up as a failing test. The tests read one shared set, built once with the
 * desktop policies and a fixed large GPU buffer limit, and compare its entries field by field.
 * Figures owned by a memory policy are read from that policy, while published sizes and revisions
 * are written out. Later tests rebuild the set or its dial profiles with other buffer limits, look
 * entries up by id, and feed the V4 Flash profile to a budget plan to check the byte at which its
 * behaviour changes.
 */
#include "conversations/fixtures/CatalogFixtures.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "conversations/plans/BudgetPlan.hpp"
#include "deepseek-v41/runner/DeepSeekV41MemoryDialInputs.hpp"
#include "display-text/CVFormat.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"

namespace corvane {
namespace {

// A buffer large enough for every V4.1 expert slab.
constexpr std::uint64_t catalogFixtureTestLargeBuffer = std::uint64_t{1} << 40;

// The function-local static is built on the first call and then shared, so tests may run in any
// order or alone. The fixed buffer of 2^40 bytes keeps the result independent of the GPU in the
// machine running the tests. The reference is const because a change made by one test would leak
// into the next.
const CatalogFixtures& catalogFixtureTestSet() {
    static const CatalogFixtures fixtures(K3ProductMemoryBudget::Policy::macOS(),
                                          DeepSeekV41ProductMemoryBudget::Policy::macOS(),
                                          catalogFixtureTestLargeBuffer);
    return fixtures;
}

// One expected row per catalog entry. The entry is held by reference into the static set, which
// outlives the rows. Rows are filled by position, and neighbouring counts share a type, so
// swapping two numbers still compiles and only fails when the test runs.
struct CatalogFixtureDescriptorCase {
    const char* name;
    const CatalogEntry& entry;
    const char* id;
    const char* displayName;
    ModelArchitecture architecture;
    ArtifactLayout layout;
    const char* repo;
    // A std::string rather than a literal pointer, because one row builds its revision at run
    // time.
    std::string revision;
    std::uint64_t payloadBytes;
    std::uint64_t metadataBytes;
    std::int64_t payloadFiles;
    std::int64_t metadataFiles;
    std::uint64_t largestFile;
    // Empty means that the descriptor states no minimum budget, which is different from a minimum
    // of zero. The MiniMax H3 and Qwen4 rows expect it empty.
    std::optional<std::uint64_t> minimumBudget;
    RunnerAvailability runner;
    const char* license;
    std::size_t noteCount;
    const char* subtitle;
};

TEST(CatalogFixtures, Descriptors) {
    const CatalogFixtures& f = catalogFixtureTestSet();
    // Both minimums come from the policies that the set was built with, so these rows follow a
    // policy change. The K3 figure itself is pinned in K3MinimumAgainstItsNote.
    const std::uint64_t k3Minimum = K3ProductMemoryBudget::Policy::macOS().minimumBudgetBytes;
    const std::uint64_t v41Minimum = DeepSeekV41ProductMemoryBudget::Policy::macOS().minimumBudgetBytes;
    const CatalogFixtureDescriptorCase cases[] = {
        {"K3", f.kimiK3, "kimi-k3", "Kimi K3", ModelArchitecture::kimiK3MoE, ArtifactLayout::k3FlagshipLayerStreams,
         "selvarek/Kimi-K3-corvane", "4715a509773c958e26a31f5e07dd2897f20e0400", 1'559'976'181'760, 19'614'826, 372, 99,
         5'240'799'232, k3Minimum, RunnerAvailability::decodeRunner, "Modified MIT", 3, "Kimi K3 MoE"},
        {"K3 coded", f.kimiK3Coded, "kimi-k3-coded", "Kimi K3 (lossless coded)", ModelArchitecture::kimiK3MoE,
         ArtifactLayout::k3FlagshipLayerStreamsCoded, "selvarek/Kimi-K3-coded-corvane", std::string(40, '0'),
         1'559'976'181'760, 19'614'826, 372, 99, 5'240'799'232, k3Minimum, RunnerAvailability::decodeRunner,
         "Modified MIT", 0, "Kimi K3 MoE"},
        {"V4 Flash", f.deepSeekV4Flash, "deepseek-v4-flash", "DeepSeek V4 Flash", ModelArchitecture::deepseekV4FlashMoE,
         ArtifactLayout::v4FlashUnitBundle, "selvarek/DeepSeek-V4-Flash-0731-corvane",
         "37bfd0311d681018c5bb74a24625c0522c1f0883", 166'893'192'184, 527'260, 577, 51, 1'140'867'072, 2'000'000'000,
         RunnerAvailability::decodeRunner, "DeepSeek License", 1, "DeepSeek V4 Flash MoE"},
        {"V4.1 Flash", f.deepSeekV41Flash, "deepseek-v41-flash", "DeepSeek V4.1 Flash",
         ModelArchitecture::deepseekV41FlashMoE, ArtifactLayout::v41FlashUnitBundle,
         "selvarek/DeepSeek-V4.1-Flash-corvane", "fbf8d74eae864a622d2773d62085b4a0bc99344e", 517'260'264'264, 8'854'542,
         557, 67, 8'192'016'384, v41Minimum, RunnerAvailability::decodeRunner, "MIT License", 2,
         "DeepSeek V4.1 Flash MoE"},
        {"MiniMax H3", f.miniMaxH3, "minimax-h3", "MiniMax H3", ModelArchitecture::minimaxH3Video,
         ArtifactLayout::h3UnitBundle, "selvarek/MiniMax-H3-corvane", "230643b613250a57eb06454d2725eda060d2c64b",
         63'969'279'450, 782'716, 778, 118, 5'061'033'024, std::nullopt, RunnerAvailability::none,
         "MiniMax Model License", 2, "MiniMax H3 video DiT"},
        {"Qwen4", f.qwen4_35bA3b, "qwen4-35b-a3b", "Qwen4 35B-A3B", ModelArchitecture::qwen4MoE,
         ArtifactLayout::qwen4Container, "selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane",
         "a50c7c30f3ed592dcc189531705125e75ce455b7", 34'382'716'928, 7'326'737, 167, 8, 12'850'503'680, std::nullopt,
         RunnerAvailability::decodeRunner, "Apache 2.0", 0, "Qwen4 MoE"},
    };
    // The checks are EXPECT, not ASSERT, so one run reports every mismatch in all the rows. The
    // streamed row name tells which model a failure belongs to.
    for (const auto& row : cases) {
        const ModelDescriptor& d = row.entry.descriptor;
        EXPECT_EQ(d.id.rawValue, row.id) << row.name;
        EXPECT_EQ(d.displayName, row.displayName) << row.name;
        EXPECT_EQ(d.architecture, row.architecture) << row.name;
        EXPECT_EQ(d.layout, row.layout) << row.name;
        // The source compares repository and revision together, so moving an entry to another
        // revision needs a matching change here.
        EXPECT_EQ(d.source, ModelSource::huggingFaceRepo({row.repo, row.revision})) << row.name;
        EXPECT_EQ(d.payloadBytes, row.payloadBytes) << row.name;
        EXPECT_EQ(d.metadataBytes, row.metadataBytes) << row.name;
        EXPECT_EQ(d.payloadFileCount, row.payloadFiles) << row.name;
        EXPECT_EQ(d.metadataFileCount, row.metadataFiles) << row.name;
        EXPECT_EQ(d.largestFileBytes, row.largestFile) << row.name;
        EXPECT_EQ(d.minimumBudgetBytes, row.minimumBudget) << row.name;
        EXPECT_EQ(d.runner, row.runner) << row.name;
        EXPECT_EQ(d.licenseName, row.license) << row.name;
        // This has no column in the table because the six entries all require acknowledgement. An
        // entry without that requirement would need a new field in the row.
        EXPECT_TRUE(d.licenseAcknowledgementRequired) << row.name;
        // Only the number of notes is checked here; the wording is covered by the Notes test.
        EXPECT_EQ(d.notes.size(), row.noteCount) << row.name;
        EXPECT_EQ(row.entry.architectureSubtitle, row.subtitle) << row.name;
    }
}

// The K3 list is compared whole, and the other models by their first or last note. front() and
// back() need a list that is not empty; the Descriptors test expects one note for V4 Flash and two
// each for V4.1 Flash and MiniMax H3.
TEST(CatalogFixtures, Notes) {
    const CatalogFixtures& f = catalogFixtureTestSet();
    // Adjacent string literals join into one, so this vector has three notes although it spans
    // more lines. A comma dropped between two notes would silently merge them.
    EXPECT_EQ(f.kimiK3.descriptor.notes,
              (std::vector<std::string>{
                  "A byte-preserving repack. No quantization was applied to publish it, and none is applied to run it.",
                  "Product chat reserves the widened layer, routed-expert pool, rolling KDA/MLA state and allocator "
                  "headroom. Its exact default floor is 7.31 GB; the runner uses a conservative 8.00 GB boundary.",
                  "A response is as long as the chat's memory budget holds."}));
    EXPECT_EQ(f.deepSeekV4Flash.descriptor.notes.front(),
              "Arm64 macOS and iOS can run a completely verified compatible publication. Intel Macs are unsupported "
              "because MLX has no x86_64 runtime.");
    EXPECT_EQ(f.deepSeekV41Flash.descriptor.notes.back(),
              "This build decodes it. At the stated floor every block is streamed; a larger budget buys residency "
              "through the memory dial.");
    EXPECT_EQ(f.miniMaxH3.descriptor.notes.back(), "This build ships no runner for it.");
}

TEST(CatalogFixtures, K3MinimumAgainstItsNote) {
    // The runner's boundary is the policy minimum, 8,000,000,000 bytes, shown as the note's 8.00 GB;
    // the note's exact floor is the working-set floor of the K3 profile.
    const CatalogEntry& k3 = catalogFixtureTestSet().kimiK3;
    // The formatter counts in decimal units: 8,000,000,000 bytes prints as 8.00 GB. The floor of
    // 7.31 GB lies below that boundary, and the plan minimum is expected to be the boundary, not
    // the floor.
    EXPECT_EQ(k3.memory.requiredMinimumBudgetBytes, 8'000'000'000u);
    EXPECT_EQ(CVFormat::bytes(*k3.memory.requiredMinimumBudgetBytes), "8.00 GB");
    EXPECT_EQ(CVFormat::bytes(k3.memory.floorTotalBytes()), "7.31 GB");
    EXPECT_EQ(k3.memory.planMinimumBytes(), 8'000'000'000u);
}

// The file count and byte total in each summary repeat the payload figures from the Descriptors
// table, for example 372 files and 1,559,976,181,760 bytes for K3. When a payload changes, both
// tests have to be updated.
TEST(CatalogFixtures, IndexSummaries) {
    const CatalogFixtures& f = catalogFixtureTestSet();
    // The K3 summary carries a different hash from the revision in the K3 descriptor, whereas the
    // V4 Flash, V4.1 Flash, MiniMax H3 and Qwen4 summaries repeat their descriptor's revision.
    const ArtifactIndexSummary k3{
        93, 1, 372, 1'559'976'181'760, "selvarek/Kimi-K3-corvane", "9f62e4e9fffbd0a83ddd60e1c209d828994b3569"};
    EXPECT_EQ(f.kimiK3.index, k3);
    // The coded entry is expected to carry the plain K3 summary unchanged, including the plain
    // repository name, even though its own descriptor names the coded repository.
    EXPECT_EQ(f.kimiK3Coded.index, k3);
    // The parentheses around the braced value are required: the preprocessor does not treat braces
    // as grouping, so the commas inside would otherwise split the macro's arguments.
    EXPECT_EQ(f.deepSeekV4Flash.index,
              (ArtifactIndexSummary{std::nullopt, 1, 577, 166'893'192'184, "selvarek/DeepSeek-V4-Flash-0731-corvane",
                                    "37bfd0311d681018c5bb74a24625c0522c1f0883"}));
    EXPECT_EQ(f.deepSeekV41Flash.index,
              (ArtifactIndexSummary{std::nullopt, 1, 557, 517'260'264'264, "selvarek/DeepSeek-V4.1-Flash-corvane",
                                    "fbf8d74eae864a622d2773d62085b4a0bc99344e"}));
    EXPECT_EQ(f.miniMaxH3.index,
              (ArtifactIndexSummary{std::nullopt, 3, 778, 63'969'279'450, "selvarek/MiniMax-H3-corvane",
                                    "230643b613250a57eb06454d2725eda060d2c64b"}));
    EXPECT_EQ(f.qwen4_35bA3b.index,
              (ArtifactIndexSummary{40, 1, 167, 34'382'716'928, "selvarek/Qwen4-35B-A3B-oQ4e-mtp-corvane",
                                    "a50c7c30f3ed592dcc189531705125e75ce455b7"}));
}

TEST(CatalogFixtures, MemoryProfiles) {
    const CatalogFixtures& f = catalogFixtureTestSet();
    const auto& k3Policy = K3ProductMemoryBudget::Policy::macOS();
    const auto& v41Policy = DeepSeekV41ProductMemoryBudget::Policy::macOS();
    // This sum is the shared base for three entries: K3 uses it as it stands, the coded variant
    // adds its staging bytes, and MiniMax H3 uses it unchanged. A change to the policy reserve
    // therefore moves all three.
    const std::uint64_t k3Reserve = k3Policy.runtimeAndAllocatorReserveBytes + 481'886'208;
    using Provenance = MemoryProfile::Provenance;

    const MemoryProfile& k3 = f.kimiK3.memory;
    EXPECT_EQ(k3.census, ArtifactCensus::k3Flagship());
    EXPECT_EQ(k3.expertPoolBytes, 46'792'704u);
    EXPECT_EQ(k3.workingSetReserveBytes, k3Reserve);
    // The on-record figure is separate from the required minimum: 5,800,000,000 bytes here against
    // the 8,000,000,000 that K3 requires. The coded variant shares the requirement but has no
    // on-record figure.
    EXPECT_EQ(k3.onRecordMinimumBudgetBytes, 5'800'000'000u);
    EXPECT_EQ(k3.provenance, Provenance::declaredByIndex);
    EXPECT_FALSE(k3.deepSeekLadder);
    EXPECT_FALSE(k3.qwen4);

    const MemoryProfile& coded = f.kimiK3Coded.memory;
    EXPECT_EQ(coded.census, ArtifactCensus::k3Flagship());
    EXPECT_EQ(coded.workingSetReserveBytes, k3Reserve + k3Policy.codingStagingBytes());
    EXPECT_EQ(coded.requiredMinimumBudgetBytes, k3Policy.minimumBudgetBytes);
    EXPECT_EQ(coded.onRecordMinimumBudgetBytes, std::nullopt);

    const MemoryProfile& v4 = f.deepSeekV4Flash.memory;
    // The census in this profile is a placeholder. The per-layer sizes for V4 are in the dial
    // profile, compared below as deepSeekLadder, and the whole 2,000,000,000-byte minimum is
    // booked as reserve with an expert pool of zero.
    EXPECT_EQ(v4.census, CatalogFixtures::placeholderCensus());
    EXPECT_EQ(v4.expertPoolBytes, 0u);
    EXPECT_EQ(v4.workingSetReserveBytes, 2'000'000'000u);
    EXPECT_EQ(v4.requiredMinimumBudgetBytes, 2'000'000'000u);
    EXPECT_EQ(v4.onRecordMinimumBudgetBytes, 2'000'000'000u);
    EXPECT_EQ(v4.deepSeekLadder, CatalogFixtures::deepSeekV4DialProfile());

    const MemoryProfile& v41 = f.deepSeekV41Flash.memory;
    EXPECT_EQ(v41.workingSetReserveBytes, v41Policy.minimumBudgetBytes);
    EXPECT_EQ(v41.requiredMinimumBudgetBytes, v41Policy.minimumBudgetBytes);
    // An experimental policy must leave the on-record figure empty; otherwise it equals the policy
    // minimum. Writing both outcomes keeps the test valid whichever way the flag is set.
    EXPECT_EQ(v41.onRecordMinimumBudgetBytes,
              v41Policy.isExperimental ? std::nullopt : std::optional<std::uint64_t>(v41Policy.minimumBudgetBytes));
    // The buffer limit must be the one the set was built with, since it decides which expert parts
    // the profile lists.
    EXPECT_EQ(v41.deepSeekLadder, CatalogFixtures::deepSeekV41DialProfile(v41Policy, catalogFixtureTestLargeBuffer));

    const MemoryProfile& h3 = f.miniMaxH3.memory;
    EXPECT_EQ(h3.workingSetReserveBytes, k3Reserve);
    EXPECT_EQ(h3.requiredMinimumBudgetBytes, std::nullopt);
    EXPECT_EQ(h3.onRecordMinimumBudgetBytes, std::nullopt);
    EXPECT_EQ(h3.provenance, Provenance::declaredByIndex);

    const MemoryProfile& qwen4 = f.qwen4_35bA3b.memory;
    // Qwen4 keeps a default-constructed profile, so the next check also pins the default
    // provenance to unknown.
    EXPECT_EQ(qwen4, MemoryProfile{});
    EXPECT_EQ(qwen4.provenance, Provenance::unknown);
}

TEST(CatalogFixtures, WorkloadTerms) {
    const CatalogFixtures& f = catalogFixtureTestSet();
    const WorkloadTerms k3{111'200'000'000, 77'500'000'000, 151.89, false};
    EXPECT_EQ(f.kimiK3.terms, k3);
    EXPECT_EQ(f.kimiK3Coded.terms, k3);
    // Only the two K3 entries carry workload terms. The loop goes over pointers so that the
    // entries are not copied, and prints the model id when one of them has gained terms.
    for (const CatalogEntry* entry : {&f.deepSeekV4Flash, &f.deepSeekV41Flash, &f.miniMaxH3, &f.qwen4_35bA3b}) {
        EXPECT_EQ(entry->terms, WorkloadTerms{}) << entry->descriptor.id.rawValue;
    }
}

TEST(CatalogFixtures, V4DialProfile) {
    const auto& profile = CatalogFixtures::deepSeekV4DialProfile();
    const auto& census = profile.census;
    // The 43 layers are uniform, so one read size and one resident size describe them all. The
    // resident size is larger than the read size by 4,265,484 bytes per layer.
    ASSERT_EQ(census.layerReadBytes().size(), 43u);
    EXPECT_EQ(census.layerReadBytes(), std::vector<std::uint64_t>(43, 136'495'488));
    EXPECT_EQ(census.layerResidentBytes(), std::vector<std::uint64_t>(43, 140'760'972));
    EXPECT_EQ(census.globals(), (DeepSeekV4MemoryDial::Globals{1'059'061'760, 1'059'061'760, 1'059'061'760, 8'192}));
    EXPECT_EQ(census.expertBytesPerToken(), 0u);
    EXPECT_TRUE(census.routedExpertParts().empty());
    // The three terms add up to the total on the next line: 1,800,000,000 + 17,826,048 +
    // 805,306,368 = 2,623,132,416. The middle term must also equal the profile's expertPoolBytes.
    // V4FlashPlansBelowTheDialFloorWithoutPinPlan repeats this total as a literal, so a change
    // here has to be made there too.
    EXPECT_EQ(profile.floor, WorkingSetFloor(1'800'000'000, 17'826'048, 805'306'368));
    EXPECT_EQ(profile.floor.totalBytes(), 2'623'132'416u);
    EXPECT_EQ(profile.expertPoolBytes, 17'826'048u);
}

TEST(CatalogFixtures, V41DialProfileFollowsPolicyAndLargestBuffer) {
    const auto& policy = DeepSeekV41ProductMemoryBudget::Policy::macOS();
    const auto profile = CatalogFixtures::deepSeekV41DialProfile(policy, catalogFixtureTestLargeBuffer);
    const auto& read = profile.census.layerReadBytes();
    const auto& resident = profile.census.layerResidentBytes();
    // This must be an ASSERT, because the rows below index up to layer 39 and a shorter vector
    // would be read out of bounds.
    ASSERT_EQ(read.size(), 40u);
    struct Row {
        std::size_t layer;
        std::uint64_t read;
        std::uint64_t resident;
    };
    // Nine of the 40 layers are sampled. Some repeat on purpose of the data: layers 0 and 39 share
    // their sizes, as do 2 and 8, and 24 and 36, while layers 1 and 14 are much larger than the
    // rest of the sample.
    const Row rows[] = {{0, 170'240'984, 174'959'576},  {1, 327'789'528, 337'243'096},  {2, 186'462'424, 191'312'088},
                        {8, 186'462'424, 191'312'088},  {14, 344'010'968, 353'595'608}, {20, 181'219'544, 186'069'208},
                        {24, 175'844'312, 180'693'976}, {36, 175'844'312, 180'693'976}, {39, 170'240'984, 174'959'576}};
    for (const auto& row : rows) {
        EXPECT_EQ(read[row.layer], row.read) << row.layer;
        EXPECT_EQ(resident[row.layer], row.resident) << row.layer;
    }
    EXPECT_EQ(profile.census.globals(),
              (DeepSeekV4MemoryDial::Globals{1'323'827'200, 1'323'827'200, 1'323'827'200, 10'240}));
    // The expected parts come from the helper itself, so these comparisons show that the profile
    // passes them through unchanged. The literal count of 120 is the independent check.
    const auto parts = DeepSeekV41MemoryDialInputs::publishedRoutedExpertParts(catalogFixtureTestLargeBuffer);
    EXPECT_EQ(profile.census.routedExpertParts(), parts.parts);
    EXPECT_EQ(profile.census.expertBytesPerToken(), parts.expertBytesPerToken);
    EXPECT_EQ(profile.census.routedExpertParts().size(), 120u);

    // The pool grows with the policy's slot count at 6,266,880 bytes a slot, so 10 slots would
    // give 62,668,800. The cast comes first so that the product is computed in 64 bits.
    const std::uint64_t pool = static_cast<std::uint64_t>(policy.expertPoolSlots) * 6'266'880;
    EXPECT_EQ(profile.expertPoolBytes, pool);
    EXPECT_EQ(profile.floor.widestResidentLayerBytes, policy.pinnedTransientExecutionBytes);
    EXPECT_EQ(profile.floor.expertPoolBytes, pool);
    // The two constants add up to 805,306,368, the same working reserve as in the V4 profile; V4.1
    // adds the retained host bytes, which depend on the policy.
    EXPECT_EQ(profile.floor.workingReserveBytes,
              268'435'456 + DeepSeekV41MemoryDialInputs::publishedRetainedHostBytes(policy) + 536'870'912);
    // A policy value of zero is expressed as an empty optional, not as a stored zero.
    EXPECT_EQ(profile.floor.transientBytesPerPinnedLayer,
              policy.pinnedTransientBytesPerBlock == 0
                  ? std::nullopt
                  : std::optional<std::uint64_t>(policy.pinnedTransientBytesPerBlock));

    // A small largest buffer leaves every expert slab out of the parts.
    const auto small = CatalogFixtures::deepSeekV41DialProfile(policy, 1'000'000);
    EXPECT_EQ(small.census.routedExpertParts(),
              DeepSeekV41MemoryDialInputs::publishedRoutedExpertParts(1'000'000).parts);
    // Together with the comparison above, this shows that the limit really took effect: equality
    // alone would also hold if both sides ignored it.
    EXPECT_LT(small.census.routedExpertParts().size(), 120u);
}

TEST(CatalogFixtures, EntryLookup) {
    const CatalogFixtures& f = catalogFixtureTestSet();
    // Lookup reaches the coded K3 and Qwen4 entries, although entries() below does not list them.
    // A caller that walks the list will not see everything that can be looked up.
    EXPECT_EQ(f.entry(ModelID::kimiK3Coded), f.kimiK3Coded);
    EXPECT_EQ(f.entry(ModelID::qwen4_35bA3b), f.qwen4_35bA3b);
    EXPECT_EQ(f.entry(ModelID::kimiK3), f.kimiK3);
    EXPECT_EQ(f.entry(ModelID::deepseekV41Flash), f.deepSeekV41Flash);
    EXPECT_EQ(f.entry(ModelID::minimaxH3), f.miniMaxH3);
    EXPECT_EQ(f.entry(ModelID{"unknown-model"}), std::nullopt);
    // Ids match by exact case: kimi-k3 is found and KIMI-K3 is not. An id that matches nothing
    // gives an empty optional, not an error.
    EXPECT_EQ(f.entry(ModelID{"KIMI-K3"}), std::nullopt);
    const std::vector<CatalogEntry> entries = f.entries();
    // The order is part of the contract, and the count is asserted first because the lines below
    // index the vector.
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0].id(), ModelID::kimiK3);
    EXPECT_EQ(entries[1].id(), ModelID::deepseekV4Flash);
    EXPECT_EQ(entries[2].id(), ModelID::deepseekV41Flash);
    EXPECT_EQ(entries[3].id(), ModelID::minimaxH3);
}

// The expected set is built afresh with this device's buffer limit, because the shared test set
// uses a fixed one and its V4.1 expert parts could differ. The last check compares addresses:
// repeated calls must return the same object.
TEST(CatalogFixtures, SharedSetUsesTheDesktopPoliciesAndThisDevicesBuffer) {
    const CatalogFixtures expected(K3ProductMemoryBudget::Policy::macOS(),
                                   DeepSeekV41ProductMemoryBudget::Policy::macOS(),
                                   GPUResidencyLimits::current().maximumBufferBytes);
    EXPECT_EQ(CatalogFixtures::shared().deepSeekV41Flash, expected.deepSeekV41Flash);
    EXPECT_EQ(CatalogFixtures::shared().kimiK3, expected.kimiK3);
    EXPECT_EQ(&CatalogFixtures::shared(), &CatalogFixtures::shared());
}

TEST(CatalogFixtures, ArchitectureSubtitles) {
    // A known architecture value can still lack a subtitle of its own: qwen3MoE gets the same text
    // as unrecognized.
    EXPECT_EQ(architectureSubtitle(ModelArchitecture::qwen3MoE), "Architecture not recognized");
    EXPECT_EQ(architectureSubtitle(ModelArchitecture::unrecognized), "Architecture not recognized");
    EXPECT_EQ(architectureSubtitle(ModelArchitecture::deepseekV41FlashMoE), "DeepSeek V4.1 Flash MoE");
}

// The V4 Flash fixture plans with the V4 dial: from its 2.00 GB minimum up to the dial's
// 2,623,132,416-byte floor the dial refuses, and the plan stays runnable without a pin plan.
TEST(CatalogFixtures, V4FlashPlansBelowTheDialFloorWithoutPinPlan) {
    const CatalogEntry& v4 = catalogFixtureTestSet().deepSeekV4Flash;
    const std::uint64_t ceiling = 64'000'000'000;
    const BudgetPlan plan(v4.id(), v4.descriptor.displayName, v4.memory, 2'000'000'000, 64, ceiling, std::nullopt, 1);
    EXPECT_EQ(plan.strategy, BudgetPlan::Strategy::boundedLayerStreaming);
    EXPECT_GE(plan.profile.planMinimumBytes(), 2'000'000'000u);
    EXPECT_FALSE(plan.refusal());
    // The three budgets cover the minimum itself, a value between, and 2,623,132,415, one byte
    // below the dial's floor. In this range the execution floor stays at the 2,000,000,000-byte
    // minimum.
    for (const std::uint64_t budget :
         {std::uint64_t{2'000'000'000}, std::uint64_t{2'400'000'000}, std::uint64_t{2'623'132'415}}) {
        const BudgetPlan below = plan.withBudget(budget);
        EXPECT_TRUE(below.isRunnable()) << budget;
        EXPECT_FALSE(below.pinPlan) << budget;
        EXPECT_EQ(below.executionFloorBytes(), 2'000'000'000u) << budget;
    }
    // One byte more and a pin plan appears, but it is empty: the budget equals the floor, so
    // nothing is left over to pin a layer with. The execution floor also moves up from the minimum
    // to the dial's floor.
    const BudgetPlan atFloor = plan.withBudget(2'623'132'416);
    ASSERT_TRUE(atFloor.pinPlan);
    EXPECT_TRUE(atFloor.pinPlan->pinnedLayers.empty());
    EXPECT_EQ(atFloor.executionFloorBytes(), 2'623'132'416u);
    // One byte under the minimum is refused. The refusal carries the required bytes, the offered
    // bytes and the reason, in that order.
    EXPECT_EQ(plan.withBudget(1'999'999'999).refusal(),
              (BudgetPlan::Refusal{2'000'000'000, 1'999'999'999, BudgetPlan::Refusal::Reason::belowRequiredMinimum}));
}

}  // namespace
}  // namespace corvane

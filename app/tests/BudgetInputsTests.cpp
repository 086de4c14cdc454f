// Budget inputs: the measured memory profile, default plans and presets, the Qwen4 chat plan and
// device-adjusted ladder, the test-host residency figures and the DeepSeek dial-input loaders.
#include <gtest/gtest.h>

#include "app/orchestration/BudgetInputs.hpp"
#include "conversations/fixtures/CatalogFixtures.hpp"
#include "qwen4/runner/tests/Qwen4RunnerFixtures.hpp"

namespace corvane {
namespace {

// The budget set here is the ceiling that plans are held against; the other fields keep their
// defaults.
DeviceProfile budgetInputsDevice(std::uint64_t ceiling) {
    DeviceProfile device;
    device.processMemoryBudgetBytes = ceiling;
    return device;
}

// The maximum of 4096 lies well above the defaults used here, 64 and 256, so it does not get in
// their way.
RunnerCapabilities budgetInputsRuntime(std::int64_t defaultNewTokens) {
    RunnerCapabilities capabilities;
    capabilities.maximumNewTokens = 4096;
    capabilities.defaultNewTokens = defaultNewTokens;
    return capabilities;
}

TEST(MeasuredMemoryProfile, FollowsProvenanceAndInstalledCopy) {
    const auto& fixtures = CatalogFixtures::shared();
    // Without an entry there is nothing to price, even when the copy counts as installed.
    EXPECT_EQ(measuredMemoryProfile(nullptr, true, std::nullopt, std::nullopt), std::nullopt);

    CatalogEntry unknown = fixtures.kimiK3;
    unknown.memory.provenance = MemoryProfile::Provenance::unknown;
    // The figures serve as a recognisable value: the checks ask whether this very census comes
    // back, not what it adds up to.
    const ArtifactCensus census({10, 20}, {10, 20}, 5, 5, 100, 4, 2, 2, 35);
    // An entry without figures of its own stays unpriced until its installed copy is measured, and
    // is then priced from that census.
    EXPECT_EQ(measuredMemoryProfile(&unknown, true, std::nullopt, std::nullopt), unknown.memory);
    // The same census with the installed flag off changes nothing: a measurement counts for an
    // installed copy.
    EXPECT_EQ(measuredMemoryProfile(&unknown, false, census, std::nullopt), unknown.memory);
    const auto priced = measuredMemoryProfile(&unknown, true, census, std::nullopt);
    ASSERT_TRUE(priced);
    EXPECT_EQ(priced->provenance, MemoryProfile::Provenance::measured);
    EXPECT_EQ(priced->census, census);
    EXPECT_EQ(measuredMemoryProfile(&fixtures.kimiK3, false, census, std::nullopt), fixtures.kimiK3.memory);
    // A DeepSeek copy whose preparation loaded its dial inputs, and which has no census of its own,
    // is priced from them: its dial then shows the reads its runner streams.
    CatalogEntry unknownV4 = fixtures.deepSeekV4Flash;
    // Both the provenance and the ladder are cleared, so a ladder in the result must have come
    // from the argument.
    unknownV4.memory.provenance = MemoryProfile::Provenance::unknown;
    unknownV4.memory.deepSeekLadder.reset();
    const auto laddered =
        measuredMemoryProfile(&unknownV4, true, std::nullopt, CatalogFixtures::deepSeekV4DialProfile());
    ASSERT_TRUE(laddered);
    EXPECT_EQ(laddered->provenance, MemoryProfile::Provenance::measured);
    EXPECT_EQ(laddered->deepSeekLadder, CatalogFixtures::deepSeekV4DialProfile());
    EXPECT_EQ(measuredMemoryProfile(&unknownV4, false, std::nullopt, CatalogFixtures::deepSeekV4DialProfile()),
              unknownV4.memory);

    // Given together, the census and the dial inputs both land in the profile. The reserve and the
    // required minimum are still the entry's own, so measuring does not loosen them.
    const auto measured =
        measuredMemoryProfile(&fixtures.deepSeekV4Flash, true, census, CatalogFixtures::deepSeekV4DialProfile());
    ASSERT_TRUE(measured);
    EXPECT_EQ(measured->provenance, MemoryProfile::Provenance::measured);
    EXPECT_EQ(measured->census, census);
    EXPECT_EQ(measured->deepSeekLadder, CatalogFixtures::deepSeekV4DialProfile());
    EXPECT_EQ(measured->qwen4, std::nullopt);
    EXPECT_EQ(measured->workingSetReserveBytes, fixtures.deepSeekV4Flash.memory.workingSetReserveBytes);
    EXPECT_EQ(measured->requiredMinimumBudgetBytes, fixtures.deepSeekV4Flash.memory.requiredMinimumBudgetBytes);

    // With no fresh census, the entry's own is kept and not cleared.
    const auto keptCensus = measuredMemoryProfile(&fixtures.kimiK3, true, std::nullopt, std::nullopt);
    ASSERT_TRUE(keptCensus);
    EXPECT_EQ(keptCensus->census, fixtures.kimiK3.memory.census);
}

// Tests change a member and call plan() again; the inputs are rebuilt on each call, so the change
// takes effect. They point at the entry, runtime and defaults held here, so the fixture has to
// outlive the call.
struct DefaultPlanFixture {
    CatalogEntry entry = CatalogFixtures::shared().kimiK3;
    RunnerCapabilities runtime = budgetInputsRuntime(64);
    NewChatDefaults defaults;
    std::uint64_t ceiling = 64'000'000'000;

    std::optional<BudgetPlan> plan() {
        DefaultBudgetPlanInputs inputs;
        inputs.entry = &entry;
        // Copied from the entry at the time of the call, so the two cannot drift apart when a test
        // edits the entry.
        inputs.profile = entry.memory;
        inputs.runtime = &runtime;
        inputs.device = budgetInputsDevice(ceiling);
        inputs.residencyCeilingBytes = std::nullopt;
        inputs.defaults = &defaults;
        return defaultBudgetPlan(entry.descriptor.id, inputs);
    }
};

TEST(DefaultBudgetPlan, ResidencyModelRefusesADeepReadAheadAndPlansWithTheDefaultDepth) {
    DefaultPlanFixture f;
    // A refused depth still yields a plan. It records the requested 3 and has no pin plan, so a
    // caller must look at the refusal before using it.
    f.defaults.deterministicReadAheadLayers = 3;
    const auto refused = f.plan();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->strategy, BudgetPlan::Strategy::residency);
    ASSERT_TRUE(refused->readAheadRefusal);
    EXPECT_EQ(refused->readAheadRefusal->requestedDepth, 3);
    EXPECT_EQ(refused->pinPlan, std::nullopt);

    // Clearing the stored depth leaves the choice to the planner, which takes 1 and then does
    // produce a pin plan. The 64 new tokens below come from the fixture's runtime.
    f.defaults.deterministicReadAheadLayers.reset();
    const auto planned = f.plan();
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->readAheadDepth, 1);
    EXPECT_EQ(planned->readAheadRefusal, std::nullopt);
    EXPECT_TRUE(planned->pinPlan.has_value());
    EXPECT_EQ(planned->maximumNewTokens, 64);
}

TEST(DefaultBudgetPlan, StoredBudgetIsUsedEvenAboveTheCeiling) {
    DefaultPlanFixture f;
    // Budgets are stored under the raw text of the model id. One byte over the ceiling is the
    // smallest excess, so even a clamp to the ceiling would show.
    f.defaults.budgetBytes[f.entry.descriptor.id.rawValue] = f.ceiling + 1;
    const auto plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->budgetBytes, f.ceiling + 1);
}

TEST(DefaultBudgetPlan, PresetAboveTheCeilingFallsBackToThePlanMinimum) {
    DefaultPlanFixture f;
    // With the ceiling right at the plan minimum there is no room for a larger budget, so the plan
    // lands on the minimum and its preset is the floor.
    f.ceiling = f.entry.memory.planMinimumBytes();
    const auto plan = f.plan();
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->budgetBytes, f.entry.memory.planMinimumBytes());
    EXPECT_EQ(defaultBudgetPreset(f.entry.descriptor.id, *plan), BudgetPlan::Preset::floor);
}

TEST(DefaultBudgetPlan, NoEntryOrProfileGivesNone) {
    DefaultBudgetPlanInputs inputs;
    // The first call lacks both entry and profile. The second has the entry and still lacks the
    // profile, which shows that the profile is not taken from the entry.
    EXPECT_EQ(defaultBudgetPlan(ModelID::kimiK3, inputs), std::nullopt);
    const CatalogEntry entry = CatalogFixtures::shared().kimiK3;
    inputs.entry = &entry;
    EXPECT_EQ(defaultBudgetPlan(ModelID::kimiK3, inputs), std::nullopt);
}

TEST(DefaultBudgetPlan, NewTokensComeFromTheRuntimeAtLeastOne) {
    // No runtime gives 1 and not 0, so a plan made before the runtime is known still allows one
    // token.
    EXPECT_EQ(defaultNewTokens(nullptr), 1);
    const auto runtime = budgetInputsRuntime(256);
    EXPECT_EQ(defaultNewTokens(&runtime), 256);
}

TEST(DefaultBudgetPreset, BalancedOnlyForPlannedFamiliesWithinThreeFifths) {
    const auto& entry = CatalogFixtures::shared().deepSeekV41Flash;
    const BudgetPlan roomy(entry.descriptor.id, entry.descriptor.displayName, entry.memory, 0, 1, 1'000'000'000'000,
                           std::nullopt, 1);
    // Confirms the premise first: the balanced budget must fit the balanced share, or the next
    // expectation would say nothing about the family. The very large ceiling of 1'000'000'000'000
    // provides the room.
    ASSERT_LE(roomy.budgetBytesFor(BudgetPlan::Preset::balanced), roomy.balancedShareBytes());
    EXPECT_EQ(defaultBudgetPreset(entry.descriptor.id, roomy), BudgetPlan::Preset::balanced);
    // The same roomy plan under another model id gives the floor, so room alone does not earn the
    // balanced preset.
    EXPECT_EQ(defaultBudgetPreset(ModelID::kimiK3, roomy), BudgetPlan::Preset::floor);
    // Here the ceiling is just the plan minimum. Three fifths of it lie below that minimum, so a
    // balanced budget cannot fit.
    const BudgetPlan small(entry.descriptor.id, entry.descriptor.displayName, entry.memory, 0, 1,
                           entry.memory.planMinimumBytes(), std::nullopt, 1);
    EXPECT_EQ(defaultBudgetPreset(entry.descriptor.id, small), BudgetPlan::Preset::floor);
}

// The residency ceiling is left unset, so a test that passes one can see it arrive in the result.
Qwen4DialLadder budgetInputsLadder() {
    return Qwen4DialLadder{qwen4runnertesting::plannedCensus(), qwen4runnertesting::plannedConfig(),
                           qwen4runnertesting::plannedPolicy(), std::nullopt};
}

TEST(Qwen4ChatBudgetPlan, NeedsTheEntryAndALadder) {
    const CatalogEntry entry = *CatalogFixtures::shared().entry(ModelID::qwen4_35bA3b);
    const auto device = budgetInputsDevice(1'000'000'000);
    // The entry and the ladder are left out in turn while the rest stays valid, so either gap
    // alone gives no plan.
    EXPECT_EQ(qwen4ChatBudgetPlan(nullptr, budgetInputsLadder(), 1, 1, 0, device, std::nullopt), std::nullopt);
    EXPECT_EQ(qwen4ChatBudgetPlan(&entry, std::nullopt, 1, 1, 0, device, std::nullopt), std::nullopt);
}

TEST(Qwen4ChatBudgetPlan, PlansTheRungLadderAtTheConversationLength) {
    const CatalogEntry entry = *CatalogFixtures::shared().entry(ModelID::qwen4_35bA3b);
    const auto device = budgetInputsDevice(1'000'000'000);
    const auto ladder = budgetInputsLadder();
    // A budget of 0 still returns a plan with its profile, though without an inner plan. That lets
    // a caller read the minimum before it has settled on a budget.
    const auto unstated = qwen4ChatBudgetPlan(&entry, ladder, 0, 10, 5, device, 777);
    ASSERT_TRUE(unstated);
    EXPECT_EQ(unstated->strategy, BudgetPlan::Strategy::rungLadder);
    EXPECT_EQ(unstated->readAheadDepth, 0);
    EXPECT_EQ(unstated->residencyCeilingBytes, 777u);
    ASSERT_TRUE(unstated->profile.qwen4);
    // The 10 and 5 passed above are added: the ladder is priced for 15 positions.
    EXPECT_EQ(unstated->profile.qwen4->positions, 15);
    EXPECT_EQ(unstated->profile.provenance, MemoryProfile::Provenance::measured);
    EXPECT_EQ(unstated->qwen4Plan, std::nullopt);  // a budget of 0 is refused

    const auto minimum = unstated->profile.planMinimumBytes();
    // The minimum read from the first plan is passed back as the budget, and that is enough for
    // the inner plan to exist.
    const auto fitting = qwen4ChatBudgetPlan(&entry, ladder, minimum, 10, 5, device, std::nullopt);
    ASSERT_TRUE(fitting);
    EXPECT_TRUE(fitting->qwen4Plan.has_value());

    NewChatDefaults defaults;
    // With nothing stored, the chosen budget stays within the device ceiling. Once 123 is stored
    // for this model, it is taken as it stands.
    const auto byDefault = defaultQwen4BudgetPlan(unstated, defaults);
    ASSERT_TRUE(byDefault);
    EXPECT_LE(byDefault->budgetBytes, device.processMemoryBudgetBytes);
    defaults.budgetBytes[ModelID::qwen4_35bA3b.rawValue] = 123;
    EXPECT_EQ(defaultQwen4BudgetPlan(unstated, defaults)->budgetBytes, 123u);
}

TEST(DeviceAdjustedQwen4Ladder, TakesThePolicyOfTheDeviceAndTheResidencyCeiling) {
    // No process limit is set at first, so the policy is the mac one, built from the memory budget
    // of 9'000'000'000.
    auto device = budgetInputsDevice(9'000'000'000);
    const auto desktop = deviceAdjustedQwen4Ladder(budgetInputsLadder(), device, 5);
    EXPECT_EQ(desktop.policy, Qwen4MemoryPolicy::mac(9'000'000'000));
    EXPECT_EQ(desktop.residencyCeilingBytes, 5u);
    // The census passes through unchanged: adjusting to a device replaces the policy and the
    // residency ceiling.
    EXPECT_EQ(desktop.census, qwen4runnertesting::plannedCensus());
    // A process limit switches the result to the iOS policy, whose ceiling is scaled from this
    // limit and not from the larger memory budget.
    device.processLimitBytes = 6'442'450'944;
    const auto limited = deviceAdjustedQwen4Ladder(budgetInputsLadder(), device, std::nullopt);
    EXPECT_EQ(limited.policy.name, "iOS");
    EXPECT_EQ(limited.policy.deviceCeilingBytes, Qwen4MemoryPolicy::scaledCeilingBytes(6'442'450'944));
}

TEST(ApplicationResidencyLimits, TestHostFiguresAndCeiling) {
    EXPECT_EQ(testHostResidencyLimits().workingSetCeilingBytes(), 26'800'603'136u);
    EXPECT_EQ(testHostResidencyLimits().maximumBufferBytes, 20'100'448'256u);
    // The environment comes in as a lookup function, so both answers can be tested without
    // touching the variables of the running process.
    const auto host = [](const std::string& name) -> std::optional<std::string> {
        if (name == "XCTestBundlePath") return "/x";
        return std::nullopt;
    };
    const auto plain = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    EXPECT_TRUE(isTestHostEnvironment(host));
    EXPECT_FALSE(isTestHostEnvironment(plain));
}

TEST(DeepSeekDialInputLoaders, HoldBothDeepSeekFamiliesOnly) {
    const auto& loaders = deepSeekDialInputLoaders();
    // The count together with the two lookups proves that no third family has a loader.
    EXPECT_EQ(loaders.size(), 2u);
    EXPECT_TRUE(loaders.contains(ModelID::deepseekV4Flash));
    EXPECT_TRUE(loaders.contains(ModelID::deepseekV41Flash));
}

}  // namespace
}  // namespace corvane

// The V4.1 engine's utilities: resident-expert projections of a pin plan, the profile line and the
// position bound of a run.
#include <gtest/gtest.h>

#include "deepseek-v41/runner/DeepSeekV41ArtifactWorkloadFactory.hpp"
#include "deepseek-v41/runner/DeepSeekV41EngineUtilities.hpp"
#include "deepseek-v41/runner/tests/GeneratedWorkloadFactory.hpp"
#include "deepseek-v41/testing/V41GeneratedEngram.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {
namespace {

using namespace DeepSeekV41RunEngineUtilities;
using P = DeepSeekV41ExpertProjection;

// Keeps two plans apart: nullopt leaves residentExperts unset, while an empty vector sets it to an
// empty list.
PinPlan planOf(std::optional<std::vector<PinUnit>> units) {
    PinPlan plan;
    if (units) {
        // The optional must hold a list before the loop, since push_back goes through it.
        plan.residentExperts.emplace();
        for (const PinUnit& unit : *units) plan.residentExperts->push_back(PinDecision{unit});
    }
    return plan;
}

TEST(V41EngineUtilities, ResidentExpertProjectionsGroupByLayerAndRefuseOtherUnits) {
    EXPECT_TRUE(residentExpertProjections(planOf(std::nullopt)).empty());
    EXPECT_TRUE(residentExpertProjections(planOf(std::vector<PinUnit>{})).empty());
    // The repeated (5, 0) collapses in the set, and layer -1 is accepted as a key. Projection 1
    // comes out as down, while 0 and 2 give gate and up between them.
    const auto map = residentExpertProjections(
        planOf(std::vector<PinUnit>{PinUnit::routedExperts(5, 0), PinUnit::routedExperts(5, 2),
                                    PinUnit::routedExperts(5, 0), PinUnit::routedExperts(-1, 1)}));
    EXPECT_EQ(map, (std::map<std::int64_t, std::set<P>>{{-1, {P::down}}, {5, {P::gate, P::up}}}));

    const struct {
        const char* name;
        PinUnit unit;
    } refused[] = {
        {"deterministic layer", PinUnit::deterministicLayer(3)},
        {"projection 3", PinUnit::routedExperts(5, 3)},
        {"negative projection", PinUnit::routedExperts(5, -1)},
        {"hot set", PinUnit::expertHotSet(4)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        try {
            // A valid unit comes first, so the case also shows that one bad unit refuses the whole
            // plan and no partial map is returned.
            residentExpertProjections(planOf(std::vector<PinUnit>{PinUnit::routedExperts(1, 1), c.unit}));
            ADD_FAILURE() << "accepted";
        } catch (const RunError& error) {
            // The whole error case is compared, text included: a unit of another kind and a
            // projection number out of range are refused in the same words.
            EXPECT_EQ(error.errorCase(), RunError::Case(RunError::PinPlanInvalid{
                                             "the plan holds a routed-expert unit V4.1 has no projection for"}));
        }
    }
}

// The fixed figures exercise the rounding of the line: 3,400,000 bytes print as 3 MB, 0.0125 s as
// 0.013 and 1.25 s as 1.250.
DeepSeekV41DecodeProfileRecorder::Pass passOf(std::map<std::string, double> phases) {
    DeepSeekV41DecodeProfileRecorder::Pass pass;
    pass.seconds = 1.25;
    pass.phaseSeconds = std::move(phases);
    pass.densePreads = 12;
    pass.densePreadBytes = 3'400'000;
    pass.densePreadSeconds = 0.0125;
    pass.forcedSyncs = 2;
    pass.budgetChecks = 7;
    pass.budgetCheckSeconds = 0.001;
    return pass;
}

TEST(V41EngineUtilities, TheProfileLineKeepsPhasesOfFiveMillisecondsLargestFirst) {
    const std::string tail = "; dense 12 reads 3 MB in 0.013 s; 2 forced syncs; 7 budget checks 0.001 s";
    // With no phase long enough to list, the text before the tail stays as it is, so the line
    // reads "pass: ; dense".
    EXPECT_EQ(profileLine(passOf({{"attention", 0.001}, {"head", 0.0049}})), "[v41 profile] 1.250 s pass: " + tail);
    // The head phase would print as 0.005 after rounding but is still dropped, so the limit
    // applies to the unrounded 0.0049. The map holds attention before experts, so the order in the
    // line comes from sorting by time.
    EXPECT_EQ(profileLine(passOf({{"attention", 0.005}, {"experts", 0.2}, {"head", 0.0049}})),
              "[v41 profile] 1.250 s pass: experts 0.200, attention 0.005" + tail);
}

// The bound is prompt plus new tokens less one, 10 + 100 - 1 = 109, and is then held between 1 and
// the limit passed in. With no new tokens it stays at the prompt's 10 and does not drop to 9.
TEST(V41WorkloadFactory, ThePositionBoundCoversThePromptAndResponse) {
    RunRequest request;
    request.prompt = Prompt::tokenIDs(std::vector<std::int64_t>(10, 1));
    request.maximumNewTokens = 0;
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, 4096), 10);
    request.maximumNewTokens = 100;
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, 4096), 109);
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, 50), 50);
    // A limit of zero or less still yields one position.
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, 0), 1);
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, -3), 1);
    // Adding the prompt's 10 to the largest int64 would overflow, so the sum cannot be formed
    // first and capped afterwards.
    request.maximumNewTokens = std::numeric_limits<std::int64_t>::max();
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, 4096), 4096);
    // A text prompt has no token ids to count at this point, and the bound expected is the minimum
    // of 1, not a figure drawn from its five letters.
    request.prompt = Prompt::text("hello");
    request.maximumNewTokens = 1;
    EXPECT_EQ(DeepSeekV41ArtifactWorkloadFactory::maximumPositionCount(request, 4096), 1);
}

TEST(V41WorkloadFactory, HoldsTheBuiltInReleasesAndConstantsByDefault) {
    const DeepSeekV41ArtifactWorkloadFactory factory;
    EXPECT_TRUE(factory.requiresRuntimeAuthority());
    EXPECT_FALSE(factory.sessionOptions().has_value());
    EXPECT_EQ(factory.instruments, DeepSeekV41Instruments::off);
    EXPECT_EQ(factory.knownReleases, DeepSeekV41Release::all());
    EXPECT_EQ(factory.engramConstants, DeepSeekV41EngramConstants::published());
}

TEST(V41WorkloadFactory, AGeneratedArtifactBringsItsOwnReleaseAndConstants) {
    const DeepSeekV41ArtifactWorkloadFactory factory =
        v41runnertest::generatedWorkloadFactory(v41testing::goodArtifact());
    ASSERT_EQ(factory.knownReleases.size(), 1u);
    // This overload takes no list and must not find the generated release; the one below is given
    // the factory's own list and must find it.
    EXPECT_FALSE(DeepSeekV41Release::matching(factory.knownReleases.front().sourceRepository,
                                              factory.knownReleases.front().sourceRevision)
                     .has_value());
    EXPECT_TRUE(DeepSeekV41Release::matching(factory.knownReleases, factory.knownReleases.front().sourceRepository,
                                             factory.knownReleases.front().sourceRevision)
                    .has_value());
    // Both comparisons are needed: if the generated constants equalled the published ones, the
    // second would hold even for a factory that had kept its defaults.
    EXPECT_NE(factory.engramConstants, DeepSeekV41EngramConstants::published());
    EXPECT_EQ(factory.engramConstants, v41testing::readGeneratedEngram(v41testing::goodArtifact()).constants);
}

}  // namespace
}  // namespace corvane

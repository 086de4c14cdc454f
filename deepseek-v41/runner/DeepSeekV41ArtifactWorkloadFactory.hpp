// What the V4.1 runner hands its engine to prepare a run's workload: whether the request's runtime
// authority is required, the conversation's session options, which diagnostics are read from the
// environment, and the releases and Engram hash constants a run may serve (the built-in ones; tests
// name a generated artifact's). Making the workload admits the artifact (DeepSeekV41Admission).
// Also the bound on the positions a run may occupy.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"
#include "deepseek-v41/runner/DeepSeekV41InstrumentOpener.hpp"
#include "deepseek-v41/runner/DeepSeekV41Instruments.hpp"
#include "deepseek-v41/runner/DeepSeekV41Release.hpp"
#include "deepseek-v41/runner/DeepSeekV41RunWorkload.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct DeepSeekV41ArtifactWorkloadFactory final : DeepSeekV41RunWorkloadFactory {
    // Read by the runner's request check; admission requires an authority whatever it says.
    bool runtimeAuthorityRequired = true;
    // The conversation's session options; absent for runs without a stored session.
    std::optional<DeepSeekV41SessionOptions> session;
    DeepSeekV41Instruments instruments = DeepSeekV41Instruments::off;
    // What opens the trace and the index probe with `fromEnvironment` instruments (admission refuses
    // those instruments without one); a maker of several runners shares one among them.
    std::shared_ptr<DeepSeekV41InstrumentOpener> instrumentOpener;
    std::vector<DeepSeekV41Release> knownReleases = DeepSeekV41Release::all();
    DeepSeekV41EngramConstants engramConstants = DeepSeekV41EngramConstants::published();

    bool requiresRuntimeAuthority() const override { return runtimeAuthorityRequired; }
    std::vector<DeepSeekV41Release> servedReleases() const override { return knownReleases; }
    std::optional<DeepSeekV41SessionOptions> sessionOptions() const override { return session; }
    // DeepSeekV41Admission::admit over this factory.
    std::shared_ptr<DeepSeekV41RunWorkload> makeWorkload(const RunRequest& request,
                                                         const DeepSeekV41EffectiveKnobs& knobs,
                                                         const DeepSeekV41WorkloadContext& context) override;

    // The smaller of (prompt ids + new tokens - 1, at least 1) and `limit` (raised to 1); a text
    // prompt counts no ids, fewer than one new token counts one, and an overflowing need gives the
    // limit.
    static std::int64_t maximumPositionCount(const RunRequest& request, std::int64_t limit);
};

}  // namespace corvane

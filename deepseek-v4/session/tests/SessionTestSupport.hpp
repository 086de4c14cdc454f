// What the session and layer-step tests share: the tiny repacked V4 artifact admitted with the
// layer kinds' plan, the inputs of a generation over it, and the texts of the errors a call throws.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "deepseek-v4/admission/testing/AdmissionFixture.hpp"
#include "deepseek-v4/artifacts/DeepSeekV4BoundaryReclaimPolicy.hpp"
#include "deepseek-v4/artifacts/testing/RepackedArtifact.hpp"
#include "deepseek-v4/residency/PagerError.hpp"
#include "deepseek-v4/session/DeepSeekV4GenerationSession.hpp"
#include "deepseek-v4/session/DeepSeekV4PlannedLayer.hpp"
#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "platform/errors/CancellationError.hpp"
#include "storage/pipeline/ReadPipelineError.hpp"

namespace corvane::testing_v4 {

using Phase = DeepSeekV4PhaseAccounting::Phase;

// The largest difference over the largest reference magnitude.
inline double relativeDifference(const std::vector<float>& ours, const std::vector<double>& reference) {
    double difference = 0, magnitude = 0;
    for (std::size_t i = 0; i < reference.size(); ++i) {
        difference = std::max(difference, std::abs(static_cast<double>(ours[i]) - reference[i]));
        magnitude = std::max(magnitude, std::abs(reference[i]));
    }
    return difference / magnitude;
}

inline DeepSeekV4ModelArtifact::Inputs sessionAdmissionInputs() {
    return admissionInputs(std::make_shared<AdmissionSpy>(), deepSeekV4LayerPlanner());
}

inline std::shared_ptr<DeepSeekV4ModelArtifact> admitWithLayerPlan(
    DeepSeekV4ModelArtifact::Inputs inputs = sessionAdmissionInputs()) {
    return DeepSeekV4ModelArtifact::open(artifactConfigBytes(), artifactIndexBytes(), inputs);
}

// The dense and expert bytes the artifact's reads landed (0 while its pipeline was never made).
inline std::uint64_t landedBytes(const DeepSeekV4ModelArtifact& artifact) {
    if (artifact.reads()->deferredConfiguration()) return 0;
    return artifact.reads()->pipeline()->counters().bytesLanded();
}

// A fresh control (reclaiming at every boundary unless a policy is given) over `artifact`.
inline DeepSeekV4GenerationInputs generationInputs(
    std::shared_ptr<DeepSeekV4ModelArtifact> artifact,
    std::shared_ptr<DeepSeekV4BoundaryReclaimPolicy> policy = std::make_shared<DeepSeekV4BoundaryReclaimPolicy>()) {
    DeepSeekV4GenerationInputs inputs;
    inputs.artifact = std::move(artifact);
    inputs.control = std::make_shared<DeepSeekV4ExecutionControl>(std::move(policy));
    return inputs;
}

// "<kind>: <message>" of what the call throws, "<no error>" when it returns.
inline std::string thrownText(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        static const char* kinds[] = {"configuration", "unsupportedArchitecture",
                                      "routing",       "hyperConnection",
                                      "attention",     "compression",
                                      "indexing",      "artifact",
                                      "experts"};
        return std::string(kinds[error.errorCase().index()]) + ": " + error.message();
    } catch (const CancellationError&) {
        return "cancelled";
    } catch (const PagerError& error) {
        return std::string("pager: ") + error.what();
    } catch (const ReadPipelineError& error) {
        return std::string("read: ") + error.what();
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "<no error>";
}

inline std::int64_t bracketCount(const DeepSeekV4ModelArtifact& artifact, Phase phase) {
    return artifact.phaseAccounting()->bracket(phase).count;
}

// Threads of this process.
inline std::size_t threadCount() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    return count;
}

// Deterministic token ids spread over the tiny vocabulary (517 ids).
inline std::vector<std::int64_t> promptTokens(std::size_t count) {
    std::vector<std::int64_t> tokens;
    for (std::size_t i = 0; i < count; ++i) tokens.push_back(static_cast<std::int64_t>((i * 211 + 37) % 509));
    return tokens;
}

}  // namespace corvane::testing_v4

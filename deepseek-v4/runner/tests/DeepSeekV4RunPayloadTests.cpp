// The V4 run document of a fixed run: exactly these keys, and exactly these bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "deepseek-v4/runner/DeepSeekV4RunPayload.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane {
namespace {

// A finished run's document with every optional field set.
DeepSeekV4RunPayload everyField() {
    // Every value here must stay constant, since the test below hashes the whole document; a clock
    // reading or generated handle would change the bytes on each run.
    DeepSeekV4RunPayload p;
    p.handle = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
    p.revision = "0123abc";
    p.outcome = "finished";
    p.artifactRoot = "/models/v4";
    p.publicationRepository = "owner/v4-corvane";
    p.publicationRevision = std::string(40, 'a');
    p.sourceRepository = "owner/v4";
    p.sourceRevision = std::string(40, 'b');
    p.promptTokenIDs = {0, 11, 12};
    p.requestedNewTokens = 3;
    p.generatedTokenIDs = {5, 6, 7};
    p.logitsSHA256 = std::string(64, 'c');
    // Halves and eighths are exact in binary, so these seconds have short, exact decimal forms.
    p.wallSeconds = 2.5;
    // One entry per pass: the prefill gives the first of the three generated tokens, and each of
    // the two decode passes gives one more.
    p.passSeconds = {0.5, 0.625, 0.625};
    DeepSeekV4PhaseMetrics prefill;
    prefill.deterministicReadCount = 3;
    prefill.passSeconds = 0.5;
    p.prefillPhaseMetrics = prefill;
    DeepSeekV4PhaseMetrics decode;
    decode.expertGatherCallCount = 4;
    decode.passSeconds = 0.625;
    p.decodePhaseMetrics = {decode, decode};
    p.byteAccountingReported = true;
    // Sampled 2.9e9, peak 3.0e9 and budget 4.0e9 agree with budgetRespected, and all three lie
    // above the signed 32-bit range.
    p.declaredBudgetBytes = 4'000'000'000;
    p.peakFootprintBytes = 3'000'000'000;
    p.peakFootprintSource = "VmHWM";
    p.sampledPeakFootprintBytes = 2'900'000'000;
    p.peakFootprintNote = "a note";
    p.budgetRespected = true;
    p.telemetry.at = std::chrono::system_clock::time_point(std::chrono::seconds(978'307'300));
    p.telemetry.phase = "finished";
    p.telemetry.generationStage = RunGenerationStage::terminal;
    p.thermalTrail = {ThermalTransition{ThermalStateName::nominal, 0, "starting"}};
    p.configuration = {{"queueDepth", "4"}};
    PinPlan plan;
    plan.budgetBytes = 4'000'000'000;
    plan.layerCount = 4;
    p.pinPlan = plan;
    p.prefillPinnedServedBytes = 9;
    p.decodePinnedServedBytes = {10, 11};
    p.pinnedTier = DeepSeekV4PinnedTierMetrics{};
    // Positional initialisation: reordering the struct's members would silently change what these
    // values mean.
    p.teardown = {true, true, true, false, 7};
    // Must follow passSeconds. Nothing above assigns prefillSeconds or tokensPerSecond, yet both
    // keys are expected in the document.
    p.derivePassFigures();
    return p;
}

std::string sha256Text(const std::string& text) {
    const auto digest =
        SHA256::digest(std::span<const std::byte>(reinterpret_cast<const std::byte*>(text.data()), text.size()));
    return hexString(std::span<const std::uint8_t>(digest));
}

TEST(DeepSeekV4RunPayload, AFixedDocumentWritesExactlyTheseKeysAndBytes) {
    const auto bytes = deepSeekV4RunDocumentBytes(everyField());
    ASSERT_TRUE(bytes.has_value());
    const std::string text(bytes->begin(), bytes->end());
    std::string keys;
    const nlohmann::json json = nlohmann::json::parse(text);
    // Parsing sorts the keys of an object, so this list proves which top-level keys exist,
    // whatever their order in the text. Written order and nested contents are held by the hash
    // alone.
    for (const auto& item : json.items()) keys += item.key() + " ";
    // The keys in their written (sorted) order.
    EXPECT_EQ(
        keys,
        "artifactRoot budgetRespected byteAccountingReported configuration declaredBudgetBytes decodePhaseMetrics "
        "decodePinnedServedBytes decodeSeconds decodeTokensCompleted environment generatedTokenIDs handle logitsSHA256 "
        "outcome passSeconds peakFootprintBytes peakFootprintNote peakFootprintSource pinPlan pinnedTier "
        "prefillPhaseMetrics prefillPinnedServedBytes prefillSeconds promptTokenIDs publicationRepository "
        "publicationRevision requestedNewTokens revision runner sampledPeakFootprintBytes sourceRepository "
        "sourceRevision teardown telemetry thermalTrail tokensPerSecond wallSeconds ");
    // Spacing, escaping, number format and key order all count here. A deliberate format change
    // needs a new hash, and the text is printed on failure to show what was written.
    EXPECT_EQ(sha256Text(text), "a7cdedba6d8cb4f5daa3e1a5a66e459c71308800286e98fd36b25d0987ed26b8") << text;
}

}  // namespace
}  // namespace corvane

/*
 * Turns the figures of one decode run, gathered in Values, into a headline, text lines and a JSON
 * document. result() joins the three and adds the document through attachDocument, which can log a
 * note about non-finite values. judgePeak() stands apart: it works out a peak and a verdict from
 * raw samples, while payload() and headline() read the peak held in Values and do not compute it
 * again. The to_json overloads let the JSON library encode structs that payload() places straight
 * into the document.
 */
#include "scenarios/k3/K3DecodeReport.hpp"

#include <algorithm>

#include "scenarios/harness/FormatText.hpp"
#include "scenarios/harness/ReportJSON.hpp"
#include "storage/core/ByteSize.hpp"

namespace corvane::K3DecodeReport {

// nlohmann::json finds to_json by argument-dependent lookup, so its signature and namespace
// matter.
void to_json(nlohmann::json& json, const LayerSample& s) {
    json = nlohmann::json{{"pass", s.pass},
                          {"layer", s.layer},
                          {"seconds", s.seconds},
                          {"deterministicBytesRead", s.deterministicBytesRead},
                          {"expertBytesRequested", s.expertBytesRequested},
                          {"footprintBytes", s.footprintBytes},
                          {"mlxActiveBytes", s.mlxActiveBytes},
                          {"mlxCacheBytes", s.mlxCacheBytes},
                          {"thermalState", s.thermalState},
                          {"prefetch", s.prefetch},
                          {"prefetchWaitSeconds", s.prefetchWaitSeconds}};
    // The key is left out when no reading exists, which keeps it distinct from 0 bytes available.
    if (s.availableBytes) json["availableBytes"] = *s.availableBytes;
}

void to_json(nlohmann::json& json, const ThermalSample& s) {
    json = nlohmann::json{{"state", s.state}, {"atSeconds", s.atSeconds}, {"pass", s.pass}, {"layer", s.layer}};
}

void to_json(nlohmann::json& json, const Top& top) { json = nlohmann::json{{"id", top.id}, {"logit", top.logit}}; }

void to_json(nlohmann::json& json, const TranslationReport& r) {
    json = nlohmann::json{{"layers", r.layers},   {"denseLayers", r.denseLayers}, {"moeLayers", r.moeLayers},
                          {"experts", r.experts}, {"symlinks", r.symlinks},       {"manifestBytes", r.manifestBytes}};
}

// Takes the larger of the process's own peak and the largest sampled footprint. With a process
// peak of 5, samples of 4 and 6 and a budget of 6, the peak is 6 and the budget is respected; with
// a budget of 5 it is not.
PeakJudgement judgePeak(std::uint64_t processPeakBytes, const std::vector<LayerSample>& samples,
                        std::uint64_t finalFootprintBytes, std::uint64_t declaredBudgetBytes) {
    // The final footprint counts only when there are no samples; otherwise the search starts from
    // 0.
    std::uint64_t largestSample = samples.empty() ? finalFootprintBytes : 0;
    for (const LayerSample& sample : samples) largestSample = std::max(largestSample, sample.footprintBytes);
    PeakJudgement judgement;
    judgement.peakFootprintBytes = std::max(processPeakBytes, largestSample);
    // A peak of 0 is treated as no reading, and that does not count as staying within budget.
    judgement.budgetRespected = judgement.peakFootprintBytes > 0 && declaredBudgetBytes >= judgement.peakFootprintBytes;
    return judgement;
}

nlohmann::json payload(const Values& v) {
    std::int64_t routingDecisions = 0;
    // Counts one decision per margin over all inner lists: lists of 3 and 2 margins give 5.
    for (const auto& margins : v.routerRelativeMargins) routingDecisions += static_cast<std::int64_t>(margins.size());
    nlohmann::json json{{"scenario", v.scenario},
                        {"revision", v.revision},
                        {"environment", v.environment},
                        {"artifactDirectory", v.artifactDirectory},
                        {"translatedDirectory", v.translatedDirectory},
                        {"promptTokenIds", v.promptTokenIds},
                        {"greedyTokenId", v.greedyTokenId},
                        {"generatedTokenIds", v.generatedTokenIds},
                        {"logitsFile", v.logitsFile},
                        {"logitsSHA256", v.logitsSHA256},
                        {"nonFiniteLogits", v.nonFiniteLogits},
                        {"top8", v.top8},
                        {"top1Top2Gap", v.top1Top2Gap},
                        {"minimumRelativeRoutingMargin", v.minimumRelativeRoutingMargin},
                        {"routerRelativeMargins", v.routerRelativeMargins},
                        {"routingDecisions", routingDecisions},
                        {"wallSeconds", v.wallSeconds},
                        {"passSeconds", v.passSeconds},
                        {"layerSeconds", v.layerSeconds},
                        {"layerReclaimSeconds", v.layerReclaimSeconds},
                        {"layerAttentionBarrierSeconds", v.layerAttentionBarrierSeconds},
                        {"deterministicBytesRead", v.deterministicBytesRead},
                        {"expertBytesRequested", v.expertBytesRequested},
                        {"expertReadCount", v.expertReadCount},
                        {"gatherCount", v.gatherCount},
                        {"expertPoolBudgetBytes", v.expertPoolBudgetBytes},
                        {"mlxPeakBytes", v.mlxPeakBytes},
                        {"deterministicReadAhead", v.deterministicReadAhead},
                        {"pinnedTier", v.pinnedTier},
                        {"expertPhase", v.expertPhase},
                        {"readAheadSkippedLayers", v.readAheadSkippedLayers},
                        {"declaredBudgetBytes", v.declaredBudgetBytes},
                        {"peakFootprintBytes", v.peakFootprintBytes},
                        {"budgetRespected", v.budgetRespected},
                        {"telemetry", v.telemetry},
                        {"thermalTrail", v.thermalTrail},
                        {"battery", nlohmann::json::object()},
                        {"configuration", v.configuration},
                        {"translation", v.translation},
                        {"layers", v.layers},
                        {"containerCoded", v.containerCoded}};
    // Keys for optional values are added only when present, so a missing key means no value rather
    // than null or 0.
    if (v.macGreedyTokenId) json["macGreedyTokenId"] = *v.macGreedyTokenId;
    if (v.macTop1Top2Gap) json["macTop1Top2Gap"] = *v.macTop1Top2Gap;
    if (v.macComparison) json["macComparison"] = *v.macComparison;
    if (v.pinPlan) json["pinPlan"] = *v.pinPlan;
    if (v.coding) json["coding"] = *v.coding;
    return json;
}

std::string headline(const Values& v) {
    // The string behind c_str() is a temporary that lives until the full expression ends, so the
    // pointer holds during the call. The cast matches %lld whatever the id's own integer type. 150
    // s prints as 2.5 min.
    std::string text = formatText("token %lld in %.1f min, peak %s", static_cast<long long>(v.greedyTokenId),
                                  v.wallSeconds / 60, ByteSize::format(v.peakFootprintBytes).c_str());
    if (v.macGreedyTokenId && *v.macGreedyTokenId != v.greedyTokenId) {
        text += " (Mac " + std::to_string(*v.macGreedyTokenId) + " \u2014 see routing margin)";
    }
    // Tested first, because a peak of 0 could never exceed the budget and would otherwise pass
    // without remark.
    if (v.peakFootprintBytes == 0) {
        text += ", peak unreadable";
    } else if (v.declaredBudgetBytes < v.peakFootprintBytes) {
        text += ", OVER BUDGET";
    }
    return text;
}

std::vector<std::string> lines(const Values& v) {
    std::vector<std::string> out;
    out.push_back("read " + ByteSize::format(v.deterministicBytesRead) + " deterministic + " +
                  ByteSize::format(v.expertBytesRequested) + " expert");
    // Negative counts are raised to 0 before the cast, which would otherwise turn them into huge
    // sizes.
    out.push_back("expert pool " +
                  ByteSize::format(static_cast<std::uint64_t>(std::max<std::int64_t>(v.expertPoolBudgetBytes, 0))) +
                  ", MLX peak " +
                  ByteSize::format(static_cast<std::uint64_t>(std::max<std::int64_t>(v.mlxPeakBytes, 0))));
    out.push_back("logits sha256 " + v.logitsSHA256);
    if (v.macComparison) {
        const auto& c = *v.macComparison;
        out.push_back(formatText("vs Mac: rel %.3e vs tol %.3e (margin %.2fx), %lld/%lld differ", c.relative,
                                 c.tolerance, c.margin, static_cast<long long>(c.differingElements),
                                 static_cast<long long>(c.elements)));
    } else {
        out.push_back("vs Mac: comparison unavailable");
    }
    // Held in a named string so that the pointer passed below stays valid; without a Mac gap the
    // text says so.
    const std::string macGap = v.macTop1Top2Gap ? formatText("%.4f", *v.macTop1Top2Gap) : std::string("unavailable");
    out.push_back(formatText("top1-top2 %.4f (Mac %s), min routing margin %.3e", v.top1Top2Gap, macGap.c_str(),
                             v.minimumRelativeRoutingMargin));
    // Two samples with states a and b give "thermal a -> b"; an empty trail leaves just the label.
    std::string thermal = "thermal ";
    for (std::size_t i = 0; i < v.thermalTrail.size(); ++i) {
        if (i > 0) thermal += " -> ";
        thermal += v.thermalTrail[i].state;
    }
    out.push_back(thermal);
    if (v.deterministicReadAheadDepth >= 1) {
        const auto& m = v.deterministicReadAhead;
        // Share of the staged reading time the run did not wait for: 2 s waited of 10 s staged
        // gives 80%. Waiting longer than the reads took gives 0, and no reading time gives 0
        // instead of a division by zero.
        const double hidden =
            m.stageReadSeconds <= 0 ? 0 : 100 * std::max(0.0, 1 - m.prefetchWaitSeconds / m.stageReadSeconds);
        out.push_back(formatText(
            "read-ahead: %lld staged / %lld skipped / %lld missed, waited %.1f s of %.1f s staged (%.0f%% hidden), "
            "peak staged %s",
            static_cast<long long>(m.stagedLayerCount), static_cast<long long>(m.skippedLayerCount),
            static_cast<long long>(m.missedLayerCount), m.prefetchWaitSeconds, m.stageReadSeconds, hidden,
            ByteSize::format(m.peakStagedBytes).c_str()));
    }
    // The pinned tier is summarised only when a pin plan exists, though payload() writes
    // pinnedTier either way.
    if (v.pinPlan) out.push_back(v.pinnedTier.summaryLine());
    out.push_back(v.expertPhase.summaryLine());
    if (v.nonFiniteLogits > 0) out.push_back(std::to_string(v.nonFiniteLogits) + " NON-FINITE LOGITS");
    return out;
}

// log may be empty, since attachDocument checks it before calling. A document that cannot be
// encoded leaves the result without JSON but with its headline and lines.
ScenarioResult result(const Values& values, const std::function<void(const std::string&)>& log) {
    ScenarioResult result;
    result.headline = headline(values);
    result.lines = lines(values);
    attachDocument(result, payload(values), "k3-decode.json", log);
    return result;
}

}  // namespace corvane::K3DecodeReport

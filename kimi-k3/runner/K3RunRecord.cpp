/*
 * Derives the K3-specific findings of a run and encodes its record as JSON. Logits are ranked into
 * a top list with a gap and a non-finite count, a repository name is turned into a publication
 * state, and byte counts are checked against their total. The encoder starts from the shared run
 * document, adds the K3 fields and ends with a check of the whole tree for non-finite numbers.
 */
#include "kimi-k3/runner/K3RunRecord.hpp"

#include <algorithm>
#include <cmath>

#include "experts/accounting/WeightReadPath.hpp"
#include "model-config/common/ConfigText.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "runs/common/FiniteJSON.hpp"

namespace corvane {

namespace {

// Rank order: numbers first, descending; NaN after them; equal values (and NaNs) by lower id.
bool ranksBefore(const K3TopLogit& a, const K3TopLogit& b) {
    // NaN compares false with everything, so it is settled before the values are compared;
    // otherwise the sort would have no consistent order. Logits {2, NaN, 5, 5} rank as ids 2, 3,
    // 0, 1.
    const bool aNaN = std::isnan(a.logit);
    const bool bNaN = std::isnan(b.logit);
    if (aNaN != bNaN) return bNaN;
    if (!aNaN && a.logit != b.logit) return a.logit > b.logit;
    return a.id < b.id;
}

// The first `limit` pairs in rank order (a total order, so a partial sort is exact).
std::vector<K3TopLogit> rankedLogits(const std::vector<float>& logits, std::size_t limit) {
    // A token's id is its position in the logits, so it has to be attached before sorting.
    std::vector<K3TopLogit> pairs;
    pairs.reserve(logits.size());
    for (std::size_t i = 0; i < logits.size(); ++i) {
        pairs.push_back({static_cast<std::int64_t>(i), static_cast<double>(logits[i])});
    }
    // Fewer logits than the limit give a shorter list: 3 logits with a limit of 8 give 3 pairs.
    const std::size_t count = std::min(limit, pairs.size());
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(count), pairs.end(), ranksBefore);
    pairs.resize(count);
    return pairs;
}

// Counts over the whole vector, not just the top list, and includes both infinities as well as
// NaN.
std::int64_t nonFiniteCount(const std::vector<float>& logits) {
    return static_cast<std::int64_t>(
        std::count_if(logits.begin(), logits.end(), [](float value) { return !std::isfinite(value); }));
}

}  // namespace

K3ArtifactPublication K3ArtifactPublication::of(const std::string& repository, const std::string& revision) {
    K3ArtifactPublication publication{repository, revision, true, std::nullopt};
    // A prefix test that ignores ASCII case: "Unpublished/x" matches, while "team/unpublished/x"
    // doesn't.
    if (asciiLowercased(repository).rfind("unpublished/", 0) == 0) {
        publication.published = false;
        publication.developmentSetting = k3BindUnpublishedCodedSettingName;
    }
    return publication;
}

K3LogitFindings K3LogitFindings::of(const std::vector<float>& logits) {
    K3LogitFindings findings;
    findings.top8 = rankedLogits(logits, 8);
    // With fewer than two logits there is no gap, and the field stays absent.
    if (findings.top8.size() >= 2) {
        // The difference of the two 32-bit values, taken in 32 bits.
        const float first = static_cast<float>(findings.top8[0].logit);
        const float second = static_cast<float>(findings.top8[1].logit);
        findings.top1Top2Gap = static_cast<double>(first - second);
    }
    findings.nonFiniteLogits = nonFiniteCount(logits);
    return findings;
}

// Leaves the wording to WeightReadPath, given the dense and expert byte counts and whether
// uncached reads were requested.
std::string K3ReadPath::text() const {
    const WeightReadRoutes routes{
        .dense = {.directBytes = denseDirectBytes, .cacheDroppedBytes = denseCacheDroppedBytes},
        .expert = {.directBytes = expertDirectBytes, .cacheDroppedBytes = expertCacheDroppedBytes}};
    return WeightReadPath{uncachedRequested, routes}.text();
}

// With either part missing there is nothing to compare, so the result is true. Otherwise 3 and 4
// balance only with a total of 7, and a sum that overflows is never balanced.
bool bytesBalanced(const ByteAccounting& bytes) {
    if (!bytes.deterministicBytesRead || !bytes.expertBytesRead) return true;
    const auto sum = checkedAdd(*bytes.deterministicBytesRead, *bytes.expertBytesRead);
    return sum && *sum == bytes.totalBytesRead;
}

void to_json(nlohmann::json& json, const K3TopLogit& value) {
    json = {{"id", value.id}, {"logit", finiteNumber("logit", value.logit)}};
}

void to_json(nlohmann::json& json, const K3ArtifactPublication& value) {
    json = {{"repository", value.repository}, {"revision", value.revision}, {"published", value.published}};
    // The key is written only when set, which K3ArtifactPublication::of does for unpublished
    // repositories.
    if (value.developmentSetting) json["developmentSetting"] = *value.developmentSetting;
}

namespace {

// The record's JSON value; throws JSONEncodingError naming the first non-finite number.
nlohmann::json encodeK3RunPayload(const K3RunPayload& p) {
    nlohmann::json json = nlohmann::json::object();
    // The shared document is written first, and the K3 keys are added to the same object.
    encodeDecodeRunDocument(p, json, {"promptTokenIds", "generatedTokenIds", true});
    // The key doubles as the name given to finiteNumber, so a rejected value can be traced to its
    // field. In a list, every element goes by the list's key.
    const auto number = [&](const char* key, double value) { json[key] = finiteNumber(key, value); };
    const auto numbers = [&](const char* key, const std::vector<double>& values) {
        nlohmann::json list = nlohmann::json::array();
        for (const double value : values) list.push_back(finiteNumber(key, value));
        json[key] = std::move(list);
    };
    json["translatedDirectory"] = p.translatedDirectory;
    json["globalsDirectory"] = p.globalsDirectory;
    json["configOrigin"] = p.configOrigin;
    json["top8"] = p.top8;
    // Absent optional values leave their key out instead of writing null, so a reader must accept
    // missing keys.
    if (p.top1Top2Gap) number("top1Top2Gap", *p.top1Top2Gap);
    if (p.nonFiniteLogits) json["nonFiniteLogits"] = *p.nonFiniteLogits;
    if (p.minimumRelativeRoutingMargin) number("minimumRelativeRoutingMargin", *p.minimumRelativeRoutingMargin);
    if (p.routingDecisions) json["routingDecisions"] = *p.routingDecisions;
    number("translateSeconds", p.translateSeconds);
    number("openSeconds", p.openSeconds);
    json["phaseSummaries"] = p.phaseSummaries;
    numbers("layerSeconds", p.layerSeconds);
    json["bytes"] = encodeByteAccounting(p.bytes);
    json["bytesBalanced"] = p.bytesBalanced;
    json["expertReadCount"] = p.expertReadCount;
    json["gatherCount"] = p.gatherCount;
    json["expertPoolBudgetBytes"] = p.expertPoolBudgetBytes;
    json["mlxPeakBytes"] = p.mlxPeakBytes;
    json["deterministicReadAhead"] = p.deterministicReadAhead;
    json["readAheadSkippedLayers"] = p.readAheadSkippedLayers;
    json["pinnedTier"] = p.pinnedTier;
    if (p.statedFloorBytes) json["statedFloorBytes"] = *p.statedFloorBytes;
    if (p.workingReserveBytes) json["workingReserveBytes"] = *p.workingReserveBytes;
    json["teardown"] = p.teardown;
    json["containerCoded"] = p.containerCoded;
    if (p.coding) json["coding"] = *p.coding;
    if (p.artifactPublication) json["artifactPublication"] = *p.artifactPublication;
    json["readPath"] = p.readPath;
    if (p.readPipeline) {
        json["readPipeline"] = *p.readPipeline;
        // The page count is nested inside the pipeline object, so it is written only when there
        // are pipeline counters to hold it.
        if (p.readArenaPages) json["readPipeline"]["arenaPages"] = *p.readArenaPages;
    }
    // Nested values written by their own coders are walked too: any NaN or infinity fails the record.
    requireFiniteRunDocument(json);
    return json;
}

}  // namespace

// The payload is encoded inside the callback, so an encoding error is thrown within
// decodeRunDocumentBytes and not before it is called.
std::optional<std::vector<std::uint8_t>> k3RunRecordBytes(const K3RunPayload& payload) {
    return decodeRunDocumentBytes([&] { return encodeK3RunPayload(payload); });
}

}  // namespace corvane

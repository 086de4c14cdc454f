/*
 * Lists the optional tuning knobs in one name-to-field walk, which the presence listing, the JSON
 * writer and the JSON decoder all go through. A request's knobs are decoded first, with kinds
 * checked but not ranges; validateRunKnobs then compares the set names with a runner's supported
 * list and applies lower bounds. The two granularity enums travel as fixed strings, and their
 * decoders share one exact-match lookup. Nothing here keeps state between calls.
 */
#include "runs/contract/RunnerCapabilities.hpp"

#include <algorithm>
#include <utility>

#include "runs/common/JSONCounts.hpp"
#include "runs/contract/RunError.hpp"

namespace corvane {

namespace {

// Visits every knob in field order with its name; `f` takes (name, optional&).
template <class Knobs, class F>
void forEachKnob(Knobs& k, F&& f) {
    // The names serve both as JSON keys and as the entries looked up in supportedKnobs. A field
    // left out of this walk would be neither decoded, written nor checked for support. Knobs is
    // deduced as const for reading and as mutable for decoding, so one walk covers both uses.
    f("expertReadAhead", k.expertReadAhead);
    f("expertsPerDispatch", k.expertsPerDispatch);
    f("queueDepth", k.queueDepth);
    f("expertPoolSlots", k.expertPoolSlots);
    f("deterministicReadAheadLayers", k.deterministicReadAheadLayers);
    f("readAheadReserveBytes", k.readAheadReserveBytes);
    f("mlxCacheLimitBytes", k.mlxCacheLimitBytes);
    f("logitChunkRows", k.logitChunkRows);
    f("granularity", k.granularity);
    f("captureRoutingMargins", k.captureRoutingMargins);
    f("expertProjectionPrefetch", k.expertProjectionPrefetch);
    f("expertRunScopedBackends", k.expertRunScopedBackends);
    f("expertCrossLayerPrefetch", k.expertCrossLayerPrefetch);
    f("expertTileAdoption", k.expertTileAdoption);
    f("expertSlabPool", k.expertSlabPool);
    f("expertSlabSlots", k.expertSlabSlots);
}

// Compares the whole string, case included, and takes the first match. Text that matches no case
// ends in reader.fail, with `expected` as the wording of what was wanted.
template <class Enum>
Enum enumFromRaw(const StrictReader& reader, std::initializer_list<std::pair<const char*, Enum>> cases,
                 const char* expected) {
    const std::string text = reader.string();
    for (const auto& [raw, value] : cases) {
        if (text == raw) return value;
    }
    reader.fail(expected);
}

}  // namespace

// The maximum is stored as given, while the default is held to at least 1 and at most max(1,
// maximum). With a maximum of 4096, a default of 8192 becomes 4096, -5 becomes 1 and an absent one
// becomes 4096. With a maximum of 0 the default is still 1.
RunnerCapabilities::RunnerCapabilities(ModelID model, ArtifactLayout layout, std::set<std::string> supportedKnobs,
                                       std::uint64_t minimumBudgetBytes, std::int64_t maximumNewTokens,
                                       std::optional<std::int64_t> defaultNewTokens, bool acceptsTextPrompts,
                                       bool requiresMLX, bool supportsPinPlan,
                                       TokenEventGranularity tokenEventGranularity)
    : model(std::move(model)),
      layout(layout),
      supportedKnobs(std::move(supportedKnobs)),
      minimumBudgetBytes(minimumBudgetBytes),
      maximumNewTokens(maximumNewTokens),
      defaultNewTokens(std::min(std::max<std::int64_t>(1, maximumNewTokens),
                                std::max<std::int64_t>(1, defaultNewTokens.value_or(maximumNewTokens)))),
      acceptsTextPrompts(acceptsTextPrompts),
      requiresMLX(requiresMLX),
      supportsPinPlan(supportsPinPlan),
      tokenEventGranularity(tokenEventGranularity) {}

std::vector<std::string> RunKnobs::setKnobNames() const {
    std::vector<std::string> names;
    forEachKnob(*this, [&](const char* name, const auto& knob) {
        // Tests presence, not value: a knob set to false or 0 is listed too, and so needs the
        // runner's support.
        if (knob) names.emplace_back(name);
    });
    return names;
}

RunKnobs validateRunKnobs(const RunnerCapabilities& capabilities, const RunKnobs& knobs) {
    // Support is settled before any range, so a knob that is both unsupported and out of range is
    // reported as unsupported.
    for (const auto& name : knobs.setKnobNames()) {
        if (!capabilities.supportedKnobs.count(name)) {
            throw RunError(RunError::KnobNotSupported{name, capabilities.model});
        }
    }
    // Ranges are checked in this order, not in field order.
    struct Range {
        const char* name;
        const std::optional<std::int64_t>& knob;
        std::int64_t least;
    };
    // Signed counts need a lower bound here; readAheadReserveBytes is unsigned and the switches
    // and granularity have no range. The entries hold references into `knobs`, so the table must
    // not outlive this call.
    const Range ranges[] = {
        {"expertReadAhead", knobs.expertReadAhead, 0},
        {"expertsPerDispatch", knobs.expertsPerDispatch, 1},
        {"queueDepth", knobs.queueDepth, 1},
        {"expertPoolSlots", knobs.expertPoolSlots, 1},
        {"expertSlabSlots", knobs.expertSlabSlots, 1},
        {"deterministicReadAheadLayers", knobs.deterministicReadAheadLayers, 0},
        {"logitChunkRows", knobs.logitChunkRows, 1},
        {"mlxCacheLimitBytes", knobs.mlxCacheLimitBytes, 0},
        {"expertCrossLayerPrefetch", knobs.expertCrossLayerPrefetch, 0},
    };
    for (const auto& range : ranges) {
        if (range.knob && *range.knob < range.least) {
            // The text knows two bounds, 0 and 1, so a row with another `least` would need its own
            // wording. A queueDepth of 0 gives the name, "0" and ">= 1".
            throw RunError(
                RunError::KnobOutOfRange{range.name, std::to_string(*range.knob), range.least == 0 ? ">= 0" : ">= 1"});
        }
    }
    return knobs;
}

void to_json(nlohmann::json& json, TokenEventGranularity value) {
    json = value == TokenEventGranularity::perPass ? "perPass" : "perToken";
}

void from_json(const nlohmann::json& json, TokenEventGranularity& value) {
    // These spellings must stay equal to those written by to_json, or a value would not survive a
    // round trip.
    value = enumFromRaw<TokenEventGranularity>(
        StrictReader(json),
        {{"perToken", TokenEventGranularity::perToken}, {"perPass", TokenEventGranularity::perPass}},
        "\"perToken\" or \"perPass\"");
}

void to_json(nlohmann::json& json, ExpertFetchGranularity value) {
    json = value == ExpertFetchGranularity::perTile ? "perTile" : "perExpert";
}

namespace {

// Takes a reader instead of raw JSON so that decodeRunKnobs can hand over the member it already
// holds.
ExpertFetchGranularity decodeFetchGranularity(const StrictReader& reader) {
    return enumFromRaw<ExpertFetchGranularity>(
        reader, {{"perExpert", ExpertFetchGranularity::perExpert}, {"perTile", ExpertFetchGranularity::perTile}},
        "\"perExpert\" or \"perTile\"");
}

}  // namespace

void from_json(const nlohmann::json& json, ExpertFetchGranularity& value) {
    value = decodeFetchGranularity(StrictReader(json));
}

void to_json(nlohmann::json& json, const RunKnobs& knobs) {
    // Starting from an object makes a knob set with nothing in it come out as {} and not as null.
    json = nlohmann::json::object();
    forEachKnob(knobs, [&](const char* name, const auto& knob) {
        if (knob) json[name] = *knob;
    });
}

RunKnobs decodeRunKnobs(const StrictReader& reader) {
    RunKnobs knobs;
    reader.members();  // must be an object
    forEachKnob(knobs, [&](const char* name, auto& knob) {
        using Value = typename std::decay_t<decltype(knob)>::value_type;
        const auto member = reader.optionalMember(name);
        if (!member) return;
        // The branch is picked at compile time from the field's type, because each assignment must
        // compile only for its own kind. A field of a type not named here falls to the signed
        // integer branch.
        if constexpr (std::is_same_v<Value, bool>) {
            knob = member->boolean();
        } else if constexpr (std::is_same_v<Value, ExpertFetchGranularity>) {
            knob = decodeFetchGranularity(*member);
        } else if constexpr (std::is_same_v<Value, std::uint64_t>) {
            knob = jsoncount::uint64(*member);
        } else {
            knob = jsoncount::int64(*member);
        }
    });
    return knobs;
}

// Replaces the whole set, so knobs that were set in the target before do not remain.
void from_json(const nlohmann::json& json, RunKnobs& knobs) { knobs = decodeRunKnobs(StrictReader(json)); }

}  // namespace corvane

/*
 * Gives pin units their display names and converts units, decisions and planner options to and
 * from JSON. Each variant is written as an object with a single key, the case name, whose value is
 * an object holding that case's fields. Reading runs the other way: taggedCase splits key from
 * payload and the key selects the case. The decode functions take a StrictReader so that a unit
 * nested in a decision can be read through its parent's reader; the from_json overloads wrap them.
 */
#include "runs/memory/PinDecision.hpp"

#include <limits>

#include "platform/json/StrictReader.hpp"
#include "runs/common/FiniteJSON.hpp"
#include "runs/common/JSONCounts.hpp"
#include "runs/common/TaggedJSON.hpp"

namespace corvane {

bool PinUnit::isExpertUnit() const { return as<ExpertHotSet>() != nullptr || as<RoutedExperts>() != nullptr; }

// Projections are shown from 1 but layers keep their stored index, so layer 3 with projection 0
// reads \"layer 3's routed experts, projection 1\". The output head is the fall-through, so a new
// case added to the variant without a branch here would be named as the output head.
std::string PinUnit::summaryText() const {
    if (const auto* layer = as<DeterministicLayer>()) return "layer " + std::to_string(layer->index);
    if (const auto* hotSet = as<ExpertHotSet>()) {
        return "an expert hot set of " + std::to_string(hotSet->expertsPerLayer) + "/layer";
    }
    if (const auto* experts = as<RoutedExperts>()) {
        // Projections are shown counted from 1; the largest index still has a successor in unsigned form.
        const std::string shown = experts->projection == std::numeric_limits<std::int64_t>::max()
                                      ? std::to_string(static_cast<std::uint64_t>(experts->projection) + 1)
                                      : std::to_string(experts->projection + 1);
        return "layer " + std::to_string(experts->layer) + "'s routed experts, projection " + shown;
    }
    if (as<GlobalsBundle>()) return "the globals bundle";
    return "the output head";
}

std::optional<std::uint64_t> FullExpertResidency::reachableBudgetBytes() const {
    if (const auto* reachable = std::get_if<Reachable>(&value)) return reachable->budgetBytes;
    return std::nullopt;
}

// Layer 7 becomes {\"deterministicLayer\": {\"_0\": 7}}. The doubled braces matter: nlohmann::json
// makes an object from a list of pairs that start with a string, while a single pair of braces
// would give an array. Keys must match decodePinUnit, and a new case needs a branch in both, as
// the compiler does not check these chains.
void to_json(nlohmann::json& json, const PinUnit& unit) {
    // A default-constructed json value is null, so cases without fields need an explicit empty
    // object to keep the tagged shape.
    const auto empty = nlohmann::json::object();
    if (const auto* layer = unit.as<PinUnit::DeterministicLayer>()) {
        json = {{"deterministicLayer", {{"_0", layer->index}}}};
    } else if (unit.as<PinUnit::GlobalsBundle>()) {
        json = {{"globalsBundle", empty}};
    } else if (unit.as<PinUnit::OutputHead>()) {
        json = {{"outputHead", empty}};
    } else if (const auto* hotSet = unit.as<PinUnit::ExpertHotSet>()) {
        json = {{"expertHotSet", {{"expertsPerLayer", hotSet->expertsPerLayer}}}};
    } else if (const auto* experts = unit.as<PinUnit::RoutedExperts>()) {
        json = {{"routedExperts", {{"layer", experts->layer}, {"projection", experts->projection}}}};
    }
}

PinUnit decodePinUnit(const StrictReader& reader) {
    // Starts as layer 0, the variant's value-initialised first case, and is replaced by each key
    // accepted below.
    PinUnit unit;
    const auto [key, payload] = taggedCase(reader);
    if (key == "deterministicLayer") {
        unit = PinUnit::deterministicLayer(jsoncount::int64(payload, "_0"));
    } else if (key == "globalsBundle") {
        unit = PinUnit::globalsBundle();
    } else if (key == "outputHead") {
        unit = PinUnit::outputHead();
    } else if (key == "expertHotSet") {
        unit = PinUnit::expertHotSet(jsoncount::int64(payload, "expertsPerLayer"));
    } else if (key == "routedExperts") {
        unit = PinUnit::routedExperts(jsoncount::int64(payload, "layer"), jsoncount::int64(payload, "projection"));
    } else {
        payload.fail("a pin unit case");
    }
    return unit;
}

void from_json(const nlohmann::json& json, PinUnit& unit) { unit = decodePinUnit(StrictReader(json)); }

void to_json(nlohmann::json& json, const PinDecision& decision) {
    json = {{"unit", decision.unit},
            {"rank", decision.rank},
            {"residentBytes", decision.residentBytes},
            {"bytesSavedPerToken", decision.bytesSavedPerToken},
            {"savedPerResidentByte", finiteNumber("savedPerResidentByte", decision.savedPerResidentByte)},
            {"budgetRemainingAfterBytes", decision.budgetRemainingAfterBytes}};
}

// The ratio is read as stored, not recomputed from the two byte counts, so comparing with a
// freshly planned decision needs the same double on both sides.
PinDecision decodePinDecision(const StrictReader& reader) {
    PinDecision decision;
    decision.unit = decodePinUnit(reader.member("unit"));
    decision.rank = jsoncount::int64(reader, "rank");
    decision.residentBytes = jsoncount::uint64(reader, "residentBytes");
    decision.bytesSavedPerToken = jsoncount::uint64(reader, "bytesSavedPerToken");
    decision.savedPerResidentByte = reader.number("savedPerResidentByte");
    decision.budgetRemainingAfterBytes = jsoncount::uint64(reader, "budgetRemainingAfterBytes");
    return decision;
}

void from_json(const nlohmann::json& json, PinDecision& decision) { decision = decodePinDecision(StrictReader(json)); }

void to_json(nlohmann::json& json, const ExpertHotSetOption& option) {
    if (const auto* measured = std::get_if<ExpertHotSetOption::Measured>(&option.value)) {
        json = {{"measured",
                 {{"expertsPerLayer", measured->expertsPerLayer},
                  {"hitRate", finiteNumber("hitRate", measured->hitRate)},
                  {"traceLabel", measured->traceLabel}}}};
    } else {
        json = {{"none", nlohmann::json::object()}};
    }
}

// Restores the fields only. The rules on hit rate, expert count and label are applied by
// MemoryDialPlanner::candidates when the option is used.
void from_json(const nlohmann::json& json, ExpertHotSetOption& option) {
    const auto [key, payload] = taggedCase(StrictReader(json));
    if (key == "none") {
        option = ExpertHotSetOption::none();
    } else if (key == "measured") {
        option = ExpertHotSetOption::measured(jsoncount::int64(payload, "expertsPerLayer"), payload.number("hitRate"),
                                              payload.string("traceLabel"));
    } else {
        payload.fail("an expert hot-set option case");
    }
}

// Written as a tagged object with an empty payload, not as a plain string, so that from_json can
// use the same taggedCase path as the variants.
void to_json(nlohmann::json& json, ReadAheadOption option) {
    json = {{option == ReadAheadOption::depthOne ? "depthOne" : "off", nlohmann::json::object()}};
}

void from_json(const nlohmann::json& json, ReadAheadOption& option) {
    const auto [key, payload] = taggedCase(StrictReader(json));
    if (key == "off") {
        option = ReadAheadOption::off;
    } else if (key == "depthOne") {
        option = ReadAheadOption::depthOne;
    } else {
        payload.fail("a read-ahead option case");
    }
}

}  // namespace corvane

// What a pin plan holds resident: one PinDecision per greedy pin, naming its unit (a layer, the
// globals bundle, the output head, an expert hot set or one projection's routed experts), and
// the planners' small option and answer types.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/json/StrictReader.hpp"

namespace corvane {

// Case payloads carry no member initialisers: a variant value-initialises its first case.
struct PinUnit {
    struct DeterministicLayer {
        std::int64_t index;
        bool operator==(const DeterministicLayer&) const = default;
    };
    struct GlobalsBundle {
        bool operator==(const GlobalsBundle&) const = default;
    };
    struct OutputHead {
        bool operator==(const OutputHead&) const = default;
    };
    struct ExpertHotSet {
        std::int64_t expertsPerLayer;
        bool operator==(const ExpertHotSet&) const = default;
    };
    struct RoutedExperts {
        std::int64_t layer;
        std::int64_t projection;
        bool operator==(const RoutedExperts&) const = default;
    };
    using Value = std::variant<DeterministicLayer, GlobalsBundle, OutputHead, ExpertHotSet, RoutedExperts>;

    Value value;

    static PinUnit deterministicLayer(std::int64_t index) { return {DeterministicLayer{index}}; }
    static PinUnit globalsBundle() { return {GlobalsBundle{}}; }
    static PinUnit outputHead() { return {OutputHead{}}; }
    static PinUnit expertHotSet(std::int64_t expertsPerLayer) { return {ExpertHotSet{expertsPerLayer}}; }
    static PinUnit routedExperts(std::int64_t layer, std::int64_t projection) {
        return {RoutedExperts{layer, projection}};
    }

    template <class Case>
    const Case* as() const {
        return std::get_if<Case>(&value);
    }
    // True for an expert hot set and for routed experts.
    bool isExpertUnit() const;
    // The unit's short name as the dial summary writes it ("layer 7", "the output head", ...).
    std::string summaryText() const;

    bool operator==(const PinUnit&) const = default;
};

struct PinDecision {
    using Unit = PinUnit;

    Unit unit;
    std::int64_t rank = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t bytesSavedPerToken = 0;
    double savedPerResidentByte = 0;
    std::uint64_t budgetRemainingAfterBytes = 0;

    bool operator==(const PinDecision&) const = default;
};

struct ExpertHotSetOption {
    struct None {
        bool operator==(const None&) const = default;
    };
    struct Measured {
        std::int64_t expertsPerLayer;
        double hitRate;
        std::string traceLabel;
        bool operator==(const Measured&) const = default;
    };
    std::variant<None, Measured> value;

    static ExpertHotSetOption none() { return {None{}}; }
    static ExpertHotSetOption measured(std::int64_t expertsPerLayer, double hitRate, std::string traceLabel) {
        return {Measured{expertsPerLayer, hitRate, std::move(traceLabel)}};
    }
    bool operator==(const ExpertHotSetOption&) const = default;
};

enum class ReadAheadOption { off, depthOne };

struct FullExpertResidency {
    struct Reachable {
        std::uint64_t budgetBytes;
        bool operator==(const Reachable&) const = default;
    };
    struct AboveResidencyCeiling {
        std::uint64_t requiredBytes;
        std::uint64_t ceilingBytes;
        bool operator==(const AboveResidencyCeiling&) const = default;
    };
    struct NoExpertRungs {
        bool operator==(const NoExpertRungs&) const = default;
    };
    struct NotEveryExpertOffered {
        bool operator==(const NotEveryExpertOffered&) const = default;
    };
    struct Unrepresentable {
        bool operator==(const Unrepresentable&) const = default;
    };
    std::variant<Reachable, AboveResidencyCeiling, NoExpertRungs, NotEveryExpertOffered, Unrepresentable> value;

    std::optional<std::uint64_t> reachableBudgetBytes() const;
    bool operator==(const FullExpertResidency&) const = default;
};

PinUnit decodePinUnit(const StrictReader& reader);
PinDecision decodePinDecision(const StrictReader& reader);

void to_json(nlohmann::json& json, const PinUnit& unit);
void from_json(const nlohmann::json& json, PinUnit& unit);
// Throws JSONEncodingError when savedPerResidentByte is not finite.
void to_json(nlohmann::json& json, const PinDecision& decision);
void from_json(const nlohmann::json& json, PinDecision& decision);
void to_json(nlohmann::json& json, const ExpertHotSetOption& option);
void from_json(const nlohmann::json& json, ExpertHotSetOption& option);
void to_json(nlohmann::json& json, ReadAheadOption option);
void from_json(const nlohmann::json& json, ReadAheadOption& option);

}  // namespace corvane

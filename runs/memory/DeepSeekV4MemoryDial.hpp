// The DeepSeek V4 and V4.1 pin planner: from its own census it pins, in fixed rungs, deterministic
// layers (each charged a transient working cost), then the output head, then whole routed-expert
// projections under an optional residency ceiling. Serial plans: no read-ahead, no calibration.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runs/memory/MemoryDialError.hpp"
#include "runs/memory/PinPlan.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::DeepSeekV4MemoryDial {

struct Globals {
    std::uint64_t headResidentBytes = 0;
    std::uint64_t headReadBytesPerToken = 0;
    std::uint64_t embeddingResidentBytes = 0;
    std::uint64_t embeddingReadBytesPerToken = 0;

    std::uint64_t readBytesPerToken() const;  // saturating
    double headSavedPerResidentByte() const;
    // Globals whose head is read `headReadBytesPerToken` a token and that hold nothing else.
    static Globals streamed(std::uint64_t headReadBytesPerToken);
    bool operator==(const Globals&) const = default;
};

struct RoutedExpertPart {
    std::int64_t layer = 0;
    std::int64_t projection = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t readBytesPerToken = 0;

    double savedPerResidentByte() const;
    bool operator==(const RoutedExpertPart&) const = default;
};

class Census {
public:
    // Runs the V4 census checks in order; throws the first failure's MemoryDialError.
    Census(std::vector<std::uint64_t> layerReadBytes, std::vector<std::uint64_t> layerResidentBytes, Globals globals,
           std::uint64_t expertBytesPerToken, std::vector<RoutedExpertPart> routedExpertParts);
    // Streamed globals of one read figure and no expert parts.
    Census(std::vector<std::uint64_t> layerReadBytes, std::vector<std::uint64_t> layerResidentBytes,
           std::uint64_t globalsReadBytesPerToken, std::uint64_t expertBytesPerToken);

    const std::vector<std::uint64_t>& layerReadBytes() const { return layerReadBytes_; }
    const std::vector<std::uint64_t>& layerResidentBytes() const { return layerResidentBytes_; }
    const Globals& globals() const { return globals_; }
    std::uint64_t expertBytesPerToken() const { return expertBytesPerToken_; }
    const std::vector<RoutedExpertPart>& routedExpertParts() const { return routedExpertParts_; }

    // Saturating sums.
    std::uint64_t layerReadBytesTotal() const;
    std::uint64_t globalsReadBytesPerToken() const;
    std::uint64_t routedExpertResidentBytes() const;
    std::uint64_t totalBytesPerToken() const;
    std::string layerTableSHA256() const;

    bool operator==(const Census&) const = default;

private:
    std::vector<std::uint64_t> layerReadBytes_;
    std::vector<std::uint64_t> layerResidentBytes_;
    Globals globals_;
    std::uint64_t expertBytesPerToken_;
    std::vector<RoutedExpertPart> routedExpertParts_;
};

struct Candidate {
    enum class Rung { deterministicLayer = 0, outputHead = 1, routedExperts = 2 };
    PinUnit unit;
    Rung rung = Rung::deterministicLayer;
    std::int64_t orderKey = 0;
    std::uint64_t residentBytes = 0;
    std::uint64_t readBytesPerToken = 0;
    std::uint64_t costBytes = 0;
    bool operator==(const Candidate&) const = default;
};

struct Fill {
    std::vector<PinDecision> decisions;  // sorted by rung, then order key
    std::uint64_t remainingBytes = 0;
    std::optional<std::pair<std::uint64_t, PinUnit>> nextPin;  // extra bytes and the unit they pin
};

// Layers (best ratio first), then the head, then expert parts (best ratio first).
std::vector<Candidate> candidates(const Census& census, std::uint64_t transientBytesPerPinnedLayer);
Fill fill(const std::vector<Candidate>& ordered, std::uint64_t availableBytes, std::uint64_t expertCapBytes,
          bool capApplies);

PinPlan plan(std::uint64_t budgetBytes, const Census& census, const WorkingSetFloor& floor,
             std::int64_t requestedMaximumNewTokens, std::optional<std::uint64_t> residencyCeilingBytes);
std::vector<std::uint64_t> pinBoundaries(const Census& census, const WorkingSetFloor& floor,
                                         std::optional<std::uint64_t> residencyCeilingBytes, bool includeExperts);
FullExpertResidency fullResidencyBudget(const Census& census, const WorkingSetFloor& floor,
                                        std::optional<std::uint64_t> residencyCeilingBytes);

}  // namespace corvane::DeepSeekV4MemoryDial

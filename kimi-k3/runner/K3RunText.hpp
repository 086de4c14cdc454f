// The texts a K3 run shows: the layer progress detail, the summary's headline and its lines.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "experts/coded/CodedRunRecord.hpp"
#include "runs/contract/RunRecords.hpp"

namespace corvane {

// "layer 1/93 — 1.23 s"
std::string k3LayerDetail(std::int64_t layerIndex, std::int64_t layerCount, double seconds);

struct K3HeadlineFacts {
    bool cancelled = false;
    std::vector<std::int64_t> tokenIDs;
    std::int64_t maximumNewTokens = 0;
    double wallSeconds = 0;
    std::uint64_t peakFootprintBytes = 0;
    std::uint64_t declaredBudgetBytes = 0;
};

// "cancelled after 3 of 16 tokens, 2.0 s, peak 1.2 GB", "tokens 5, 9 in 1.0 s, peak ..." or
// "no token"; ", OVER BUDGET" when the peak passed the declared budget.
std::string k3Headline(const K3HeadlineFacts& facts);

struct K3SummaryLineFacts {
    ByteAccounting bytes;
    std::int64_t expertPoolBudgetBytes = 0;
    std::uint64_t mlxPeakBytes = 0;
    std::optional<std::string> logitsDigest;
    std::vector<ThermalTransition> thermalTrail;
    std::uint64_t outstandingStagedBytes = 0;
    std::optional<CodedRunRecord> coding;
    std::int64_t nonFiniteLogits = 0;
};

std::vector<std::string> k3SummaryLines(const K3SummaryLineFacts& facts);

}  // namespace corvane

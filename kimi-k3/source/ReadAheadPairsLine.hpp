// The run log's line of a K3 weight source's layer read-ahead: how many of the schedule's pairs
// (the layer held with the next one staged) fit the budget, and the staged layers of those that do
// not, which are read when they are needed instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "runs/memory/ReadAheadPairSchedule.hpp"

namespace corvane {

// The staged layer of every pair whose resident + staged + reserve bytes overflow or exceed the budget.
std::vector<std::int64_t> skippedReadAheadLayers(const std::vector<ReadAheadPairSchedule::Decision>& schedule);

// "deterministic read-ahead: depth <d>, reserve <R>, <f>/<n> pairs fit", then ", skipping layers
// [a, b]" when some pair does not fit.
std::string readAheadPairsLine(std::int64_t depth, std::uint64_t reserveBytes,
                               const std::vector<ReadAheadPairSchedule::Decision>& schedule);

}  // namespace corvane

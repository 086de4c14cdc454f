// The routed-expert half of a V4.1 mixture-of-experts block: for every token and each of its k
// chosen experts, that expert's SwiGLU output times its routing weight, [T, k, D] float32. The
// routed sets are cut into the source's expert-major runs; each run's reads are handed to the
// source at once (the next run's ahead of use), and each expert is computed as soon as its weights
// are there, over all the rows that chose it (chunks of at most 256 rows), its products reading
// the weights where they lie; its result is evaluated asynchronously at once, so that its weights
// go as soon as they were used. Results are put back in token order. Each output row's bits depend
// on its own row only, so they are those of any other order of the experts.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "deepseek-v41/experts/DeepSeekV41RoutedExpertSource.hpp"
#include "deepseek-v41/operators/DeepSeekV41ExpertSwitches.hpp"
#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "tensor/core/Array.hpp"

namespace corvane::DeepSeekV41RoutedExperts {

using ExpertIds = std::vector<std::vector<std::int64_t>>;
// Expert id → the flat slots t·k + j that chose it, ascending.
using AssignmentMap = std::map<std::int64_t, std::vector<std::int64_t>>;

// Rows per chunk of one expert's products.
inline constexpr std::int64_t chunkRows = 256;

// x [T, D], ids T rows of k, routing weights [T, k] → [T, k, D] float32. Refusals are
// DeepSeekV41Error (experts); the source's, the reads' and the FP8 round trip's pass through.
// `boundsLiveOperands` and `schedule` are kept for the callers: every expert is evaluated as it is
// computed, and every schedule computes expert by expert.
tensor::array expertOutputs(const tensor::array& x, const ExpertIds& expertIds, const tensor::array& routingWeights,
                            DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                            bool boundsLiveOperands, DeepSeekV41ExpertSchedule schedule, float swiGLULimit,
                            bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting);

// expertOutputs summed over the slot axis: [T, D] float32.
tensor::array apply(const tensor::array& x, const ExpertIds& expertIds, const tensor::array& routingWeights,
                    DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                    bool boundsLiveOperands, DeepSeekV41ExpertSchedule schedule, float swiGLULimit,
                    bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting);

// The chunks of `rows` rows: [start, end) of at most chunkRows rows, in order.
std::vector<std::pair<std::int64_t, std::int64_t>> chunkRanges(std::int64_t rows);

// The slots of every expert, walking tokens and then positions in ascending order.
AssignmentMap assignmentMap(const ExpertIds& expertIds);

// Refuses runs that do not name every routed expert exactly once in runs of 1 to k experts.
void verifyRuns(const DeepSeekV41RoutedExpertSource::Runs& runs, const AssignmentMap& assignment, std::int64_t k);

}  // namespace corvane::DeepSeekV41RoutedExperts

// The routed-expert half of a V4.1 mixture-of-experts block: for every token and each of its k
// chosen experts, that expert's SwiGLU output times its routing weight, [T, k, D] float32. The
// experts' MXFP4 stacks come from a routed-expert source as gather operands, token by token or run
// by run (expert-major, chunks of at most 256 rows, results put back in token order); both bound
// how many operands and intermediates are alive at once.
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

// Rows per expert-major chunk.
inline constexpr std::int64_t chunkRows = 256;

// x [T, D], ids T rows of k, routing weights [T, k] → [T, k, D] float32. Refusals are
// DeepSeekV41Error (experts); the source's, the operand's and the FP8 round trip's pass through.
tensor::array expertOutputs(const tensor::array& x, const ExpertIds& expertIds, const tensor::array& routingWeights,
                            DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                            bool boundsLiveOperands, DeepSeekV41ExpertSchedule schedule, float swiGLULimit,
                            bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting);

// expertOutputs summed over the slot axis: [T, D] float32.
tensor::array apply(const tensor::array& x, const ExpertIds& expertIds, const tensor::array& routingWeights,
                    DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                    bool boundsLiveOperands, DeepSeekV41ExpertSchedule schedule, float swiGLULimit,
                    bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting);

// The expert-major path for float32 weights [T, k].
tensor::array expertMajorOutputs(const tensor::array& x, const ExpertIds& expertIds,
                                 const tensor::array& routingWeights, std::int64_t k,
                                 DeepSeekV41RoutedExpertSource& source, DeepSeekV41ExpertActivation activation,
                                 bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting, float swiGLULimit);

// One token alone: appends its [1, k, D] float32 result to `results`. The caller has checked the
// inputs; `dtype` is the one the hidden rows are cast to.
void tokenMajorStep(const ExpertIds& expertIds, std::int64_t token, DeepSeekV41RoutedExpertSource& source,
                    const tensor::array& x, DeepSeekV41ExpertActivation activation, bool validateFiniteness,
                    DeepSeekV4PhaseAccounting* accounting, float swiGLULimit, std::int64_t k,
                    const tensor::array& routingWeights, tensor::Dtype dtype, std::vector<tensor::array>& results,
                    bool boundsLiveOperands, std::int64_t tokenCount);

// One expert-major run over the activated x and the flat float32 weights [T·k]: appends each
// chunk's [m, D] float32 result to `results` and its flat slots to `slotOrder`.
void expertMajorRunStep(DeepSeekV41RoutedExpertSource& source, const std::vector<std::int64_t>& run,
                        std::size_t runIndex, const DeepSeekV41RoutedExpertSource::Runs& runs,
                        const AssignmentMap& assignment, const tensor::array& activatedX, std::int64_t k,
                        float swiGLULimit, const tensor::array& flatWeights, DeepSeekV41ExpertActivation activation,
                        tensor::Dtype dtype, bool validateFiniteness, DeepSeekV4PhaseAccounting* accounting,
                        std::int64_t dim, std::vector<tensor::array>& results, std::vector<std::int64_t>& slotOrder);

// The expert-major chunks of a run of `rows` rows: [start, end) of at most chunkRows rows, in order.
std::vector<std::pair<std::int64_t, std::int64_t>> chunkRanges(std::int64_t rows);

// The slots of every expert, walking tokens and then positions in ascending order.
AssignmentMap assignmentMap(const ExpertIds& expertIds);

// Refuses runs that do not name every routed expert exactly once in runs of 1 to k experts.
void verifyRuns(const DeepSeekV41RoutedExpertSource::Runs& runs, const AssignmentMap& assignment, std::int64_t k);

}  // namespace corvane::DeepSeekV41RoutedExperts

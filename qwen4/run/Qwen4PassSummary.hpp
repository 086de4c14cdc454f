// A Qwen4 decode pass's phase summary, the one the decode benches and the terminal chat read their
// shares from: the read pipeline's counters over the pass (the waits for dense and expert reads
// inside it; the time a read was at the device and the time reads ran under compute beside it) and
// the model's layer times (the expert phase less its read wait is the expert compute).
#pragma once

#include <cstdint>
#include <optional>

#include "qwen4/model/Qwen4Model.hpp"
#include "runs/contract/RunPhaseSummary.hpp"
#include "storage/pipeline/ReadPipelineCounters.hpp"

namespace corvane {

// Absent when the pass took no time or its figures do not add up.
std::optional<RunPhaseSummary> qwen4PassSummary(std::int64_t passIndex, double passSeconds,
                                                const ReadPipelineCounters& pass, const Qwen4PassTimes& times);

}  // namespace corvane

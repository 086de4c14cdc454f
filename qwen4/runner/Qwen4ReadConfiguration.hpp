// The read pipeline a Qwen4 run reads through under its memory plan: the plan's arena and
// read-ahead terms, the run's queue depth and cache route.
#pragma once

#include <cstdint>

#include "qwen4/runner/Qwen4MemoryPlan.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// Arena and read-ahead as the plan prices them (clamped to 64-bit signed counts), the depth clamped
// to the pipeline's range, around the page cache when `uncached`.
ReadPipelineConfiguration qwen4ReadConfiguration(const Qwen4MemoryPlan& plan, std::int64_t queueDepth, bool uncached);

}  // namespace corvane

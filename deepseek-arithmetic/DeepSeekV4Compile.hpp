// The compile switches of the DeepSeek V4 operators (read once per process; tests build their own
// from a map) and the compiled subgraphs: one compiled Sinkhorn split per (multiplicity,
// iterations, epsilon), kept under a lock for the life of the process.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "tensor/compile/Compile.hpp"

namespace corvane {

namespace DeepSeekV4Compile {

inline constexpr const char* compileVariable = "CORVANE_V4_COMPILE";
inline constexpr const char* compileFP8Variable = "CORVANE_V4_COMPILE_FP8";

struct Switches {
    bool isEnabled = true;
    bool isFP8Enabled = true;
    // isEnabled is false only when CORVANE_V4_COMPILE is exactly "0"; isFP8Enabled also when
    // CORVANE_V4_COMPILE_FP8 is exactly "0".
    static Switches fromEnvironment(const std::map<std::string, std::string>& environment);
};

// The process environment's answers, read once at first use.
bool isEnabled();
bool isFP8Enabled();

}  // namespace DeepSeekV4Compile

namespace DeepSeekV4CompiledSubgraphs {

// [mixes, scale, base] → [pre, post, combination], compiled once per key (shape-specialised).
tensor::CompiledFunction sinkhorn(std::int64_t multiplicity, std::int64_t iterations, float epsilon);
// How many keys the cache holds (for tests of its sharing).
std::size_t sinkhornCacheSize();

}  // namespace DeepSeekV4CompiledSubgraphs

}  // namespace corvane

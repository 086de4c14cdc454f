// The compile switches of the DeepSeek V4 operators (read once per process; tests build their own
// from a map).
#pragma once

#include <map>
#include <string>

namespace corvane {

class CompiledSinkhornCache;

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
// `cache` when the process compiles, else null: the hyper-connection splits then run uncompiled.
CompiledSinkhornCache* compiledSplits(CompiledSinkhornCache& cache);

}  // namespace DeepSeekV4Compile

}  // namespace corvane

// The upstream V4.1 inference whose arithmetic this build's model follows: the names a session-state
// file, a run record and a trace carry so that a reader can tell which arithmetic produced them.
//
// This build has no copy of the upstream inference code: its model is checked against our own
// float64 reference (deepseek-v41/reference), written from the published description of the
// "original" release. So the constants name that release's source, the checkpoint the arithmetic
// was written for: the same repository and commit as the "original" entry of DeepSeekV41Release.
// `digest` is not the digest of any upstream file (we hold none to hash): it is the SHA-256 of the
// text `repository` "@" `revision`, so that it is reproducible and claims nothing more; nothing
// reads it. `comparedThroughPosition` is -1: no position of this build's output has been compared
// with an upstream run.
#pragma once

#include <cstdint>
#include <string_view>

namespace corvane::DeepSeekV41UpstreamInference {

inline constexpr std::string_view repository = "deepseek-ai/DeepSeek-V4.1-Flash";
inline constexpr std::string_view revision = "df42c109f1defefcbfcedbe7d905718a12266e40";
inline constexpr std::int64_t comparedThroughPosition = -1;
inline constexpr std::string_view digest = "be5d7dd6614473cbf4586d58a383078c3253a1e138625b45f00eb2fbce8205d4";

}  // namespace corvane::DeepSeekV41UpstreamInference

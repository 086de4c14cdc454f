// The switch that opens a V4.1 forward trace when the process environment asks for one through
// "CORVANE_V41_DUMP_TRACE" (a folder path): at most one trace per owner of the instrument claims, with the number of tensor passes from "CORVANE_V41_DUMP_TRACE_PASSES" (3 by
// default) and every "CORVANE_" variable in the trace's metadata.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "deepseek-v41/runner/testing/DeepSeekV41InstrumentClaims.hpp"
#include "deepseek-v41/trace/testing/DeepSeekV41TraceWriter.hpp"

namespace corvane::DeepSeekV41TraceSwitch {

inline constexpr std::string_view traceVariable = "CORVANE_V41_DUMP_TRACE";
inline constexpr std::string_view passesVariable = "CORVANE_V41_DUMP_TRACE_PASSES";
inline constexpr std::int64_t defaultTensorPasses = 3;
// The producer the trace's header names.
inline constexpr std::string_view producer = "corvane V4.1 runner (tensor CPU back-end)";

using Environment = std::map<std::string, std::string>;

// The writer, or none: when the variable is absent or blank after trimming, when `claims` have
// already given out their trace (the claim stays even when opening fails), or when the folder
// cannot be opened (then one line on standard error). Never throws.
std::shared_ptr<DeepSeekV41TraceWriter> openForwardTraceIfRequested(DeepSeekV41InstrumentClaims& claims,
                                                                    const std::map<std::string, std::string>& metadata,
                                                                    const Environment& environment);

// `text` without the Unicode space separators and tabs at either end (line breaks stay).
std::string trimmedSpaces(std::string_view text);
// An optional sign and decimal digits within the signed 64-bit range; none for anything else.
std::optional<std::int64_t> decimalInteger(std::string_view text);

}  // namespace corvane::DeepSeekV41TraceSwitch

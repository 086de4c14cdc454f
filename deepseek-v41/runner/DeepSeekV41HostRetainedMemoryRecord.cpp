/*
 * Gives the retained-memory record its log line and its JSON form. Both treat the figure at
 * release as optional, since it is absent until the workload has been released.
 */
#include "deepseek-v41/runner/DeepSeekV41HostRetainedMemoryRecord.hpp"

#include <nlohmann/json.hpp>

#include "storage/core/ByteSize.hpp"

namespace corvane {

std::string DeepSeekV41HostRetainedMemoryRecord::description() const {
    // The breakdown is given for the plan alone; the peak and the release figure appear as totals.
    std::string line = "retained host buffers: planned " + formatByteCount(planned.totalBytes) + " (" +
                       std::to_string(planned.spareEntryBuffers) + " spare entries " +
                       formatByteCount(planned.spareEntryBytes) + ", stack " +
                       formatByteCount(planned.stackScratchBytes) + ", operands " +
                       formatByteCount(planned.operandSpareBytes) + ", scale " +
                       formatByteCount(planned.scaleScratchBytes) + "); peak " + formatByteCount(peak.totalBytes);
    if (atRelease) line += "; at release " + formatByteCount(atRelease->totalBytes);
    return line;
}

void to_json(nlohmann::json& json, const DeepSeekV41HostRetainedMemoryRecord& record) {
    json = nlohmann::json::object();
    json["planned"] = record.planned;
    json["peak"] = record.peak;
    // The key is left out when there is no value, which is what decoding tests for.
    if (record.atRelease) json["atRelease"] = *record.atRelease;
}

void from_json(const nlohmann::json& json, DeepSeekV41HostRetainedMemoryRecord& record) {
    record.planned = json.at("planned").get<DeepSeekV41HostRetainedMemory>();
    record.peak = json.at("peak").get<DeepSeekV41HostRetainedMemory>();
    // Clears a value left in a reused record, which would otherwise survive when the key is
    // absent.
    record.atRelease.reset();
    if (json.contains("atRelease")) record.atRelease = json.at("atRelease").get<DeepSeekV41HostRetainedMemory>();
}

}  // namespace corvane

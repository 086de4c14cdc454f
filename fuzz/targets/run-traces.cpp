// A stored run trace as the trace folder's upkeep reads it: the token-id inspection, the scan of a
// trace that does not inspect, the rewrite without ids and the launch sweep, over one file named
// like a trace (a later part of the input, after a "##file##" line, is a second trace beside it).
#include <algorithm>

#include "fuzz/support/FuzzSupport.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"
#include "run-control/traces/TraceLineFacts.hpp"

using namespace corvane;

namespace {

// The streaming facts of a line must be those of its parsed document.
void checkLineFacts(std::string_view line) {
    const auto facts = traceLineFacts(line);
    nlohmann::json object;
    try {
        object = parseBoundedJSON<nlohmann::json>(line);
    } catch (const std::exception&) {
        if (facts) __builtin_trap();
        return;
    }
    if (!object.is_object()) {
        if (facts) __builtin_trap();
        return;
    }
    if (!facts) __builtin_trap();
    const auto kind = object.find("kind");
    const auto format = object.find("format");
    const auto flag = object.find("containsTokenIDs");
    const bool isStart = kind != object.end() && kind->is_string() && kind->get_ref<const std::string&>() == "start";
    const bool readable = format == object.end() ||
                          (format->is_number_unsigned() && format->get<std::uint64_t>() < 3) ||
                          (format->is_number_integer() && !format->is_number_unsigned());
    const bool declares = flag != object.end() && flag->is_boolean() && flag->get<bool>();
    const bool holds = object.contains("promptTokenIDs") || object.contains("id") || object.contains("tokenIDs");
    if (facts->isStart != isStart || facts->hasReadableFormat != readable || facts->declaresTokenIDs != declares ||
        facts->holdsTokenIDs != holds) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    const fuzz::ScratchFolder folder;
    const auto parts = fuzz::splitInput(text, fuzz::fileSeparator, 2);
    const std::string trace = folder.write("E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093000Z.ndjson", parts[0]);
    if (parts.size() > 1) folder.write("E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093001Z.ndjson", parts[1]);

    for (std::size_t begin = 0; begin < parts[0].size();) {
        const std::size_t end = std::min(parts[0].find('\n', begin), parts[0].size());
        checkLineFacts(std::string_view(parts[0]).substr(begin, end - begin));
        begin = end + 1;
    }

    const auto state = RunTraceRecorder::tokenIDState(trace);
    const bool shows = RunTraceRecorder::showsUndeclaredTokenIDs(trace);
    if (state == TraceTokenIDState::undeclared && !shows) __builtin_trap();  // the scan sees what inspection saw
    if (state == TraceTokenIDState::undeclared) {
        // A successful rewrite leaves a trace that inspects clean.
        if (RunTraceRecorder::rewriteWithoutTokenIDs(trace) &&
            RunTraceRecorder::tokenIDState(trace) != TraceTokenIDState::clean) {
            __builtin_trap();
        }
    }
    RunTraceRecorder::redactTokenIDs(folder.path().string());
    (void)RunRecordFile::latestRecord(folder.path().string(), *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"));
    (void)traceBlock(text.substr(0, 64));
    return 0;
}

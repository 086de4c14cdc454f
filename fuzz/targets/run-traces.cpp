// A stored run trace as the trace folder's upkeep reads it: the token-id inspection, the scan of a
// trace that does not inspect, the rewrite without ids and the launch sweep, over one file named
// like a trace (a later part of the input, after a "##file##" line, is a second trace beside it).
#include "fuzz/support/FuzzSupport.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    const fuzz::ScratchFolder folder;
    const auto parts = fuzz::splitInput(text, fuzz::fileSeparator, 2);
    const std::string trace = folder.write("E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093000Z.ndjson", parts[0]);
    if (parts.size() > 1) folder.write("E621E1F8-C36C-495A-93FC-0C247A3E6E5F-20260301T093001Z.ndjson", parts[1]);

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

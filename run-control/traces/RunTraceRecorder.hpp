// One chat turn's run trace: the recorder creates the turn's file in the trace folder (the writer
// then prunes the folder's oldest traces), appends lines in order, each made durable on the shared
// writer queue so that the caller never waits for the disk, samples the run's memory every 0.2 s on
// a shared heartbeat queue, and closes the file with the end line. Tracing never stops a run: every failure is silent, and a
// failed write closes the trace for good. The folder's upkeep (pruning, orphans, the token-id sweep,
// a chat's newest trace) is in the static operations below, implemented in TraceRetention.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/SerialQueue.hpp"
#include "platform/concurrency/TimerSource.hpp"
#include "platform/text/Uuid.hpp"
#include "run-control/traces/TraceLines.hpp"

namespace corvane {

// What inspecting a stored trace tells about token ids.
enum class TraceTokenIDState { unreadable, clean, declared, undeclared };
std::string_view rawValue(TraceTokenIDState state);

class RunTraceRecorder : public std::enable_shared_from_this<RunTraceRecorder> {
public:
    using Start = RunTraceStart;
    using Accepted = RunTraceAccepted;
    using Pass = RunTracePass;
    using Token = RunTraceToken;
    using Sample = RunTraceSample;
    using End = RunTraceEnd;

    struct MemoryReading {
        std::uint64_t footprintBytes = 0;
        std::uint64_t residentBytes = 0;
        std::optional<std::uint64_t> availableBytes;
    };

    // The running view of the run that timer samples report.
    struct Basis {
        std::string stage = "preparing";
        std::string phase = "submitted";
        std::optional<TraceBlock> block;
        std::uint64_t budgetedFootprintBytes = 0;
        std::uint64_t peakFootprintBytes = 0;
        std::optional<std::uint64_t> entryFootprintBytes;
        std::uint64_t declaredBudgetBytes = 0;
        std::optional<std::uint64_t> sentryChecks;
        std::optional<std::uint64_t> sentryWorstOvershootBytes;
        std::int64_t tokens = 0;
        bool operator==(const Basis&) const = default;
    };

    // The heartbeat's sources: the process's memory (none when the footprint cannot be read), its
    // compressed bytes (never known on Linux) and the clock.
    struct Readings {
        std::function<std::optional<MemoryReading>()> memory;
        std::function<std::optional<std::uint64_t>()> compressed;
        std::function<SystemTime()> now;
        static Readings system();
    };

    // Appends `bytes` to the file and makes them durable; false when either fails.
    using LineWriter = std::function<bool(int descriptor, std::string_view bytes)>;
    static bool appendAndSync(int descriptor, std::string_view bytes);

    struct Options {
        Readings readings = Readings::system();
        LineWriter writer = appendAndSync;
        // False: the heartbeat sets its basis and origin but ticks only when sampleHeartbeat() is
        // called (tests drive the ticks themselves).
        bool schedulesHeartbeat = true;
    };

    static constexpr std::int64_t keptTraceCount = 19;
    static constexpr std::chrono::milliseconds heartbeatInterval{200};
    static constexpr std::chrono::milliseconds heartbeatLeeway{20};
    static constexpr std::string_view traceSuffix = ".ndjson";

    // Creates `directory` (with missing parents) and the turn's file "<UUID>-<yyyyMMddTHHmmssZ>.ndjson",
    // never over an existing one: a name taken by an earlier turn of the same second gets "_1", "_2",
    // ... before the suffix. None when the folder or the file cannot be made. The writer queue then
    // prunes the folder to its 19 newest other traces and flushes it before it writes any line
    // (waitUntilWritten() waits for that too).
    static std::shared_ptr<RunTraceRecorder> make(const std::string& directory, const Uuid& conversation,
                                                  SystemTime start, bool recordsTokenIDs, Options options);
    static std::shared_ptr<RunTraceRecorder> make(const std::string& directory, const Uuid& conversation,
                                                  SystemTime start, bool recordsTokenIDs);
    ~RunTraceRecorder();
    RunTraceRecorder(const RunTraceRecorder&) = delete;
    RunTraceRecorder& operator=(const RunTraceRecorder&) = delete;

    // The start line's "build" record.
    static BuildLine buildLine() { return BuildLine::current(); }
    // "<UUID>-<yyyyMMddTHHmmssZ>.ndjson"
    static std::string fileName(const Uuid& conversation, SystemTime start);

    const std::string& path() const noexcept { return path_; }
    bool recordsTokenIDs() const noexcept { return recordsTokenIDs_; }

    // Queues the line and returns: the writer queue encodes it (a line holding a non-finite number
    // is dropped, the trace stays open), appends it with its line feed and syncs the file; lines
    // queued while a sync runs are appended and synced together. Lines from any thread keep the
    // order of these calls. Dropped once the trace is closed.
    void writeLine(RunTraceLine line);
    // Starts the one heartbeat: a timer sample 0.2 s from now and every 0.2 s after, "elapsed"
    // counted from `startedAt`. A second call does nothing.
    void startHeartbeat(std::uint64_t declaredBudgetBytes, SystemTime startedAt);
    void notePhase(std::optional<RunGenerationStage> stage, std::string phase, std::optional<TraceBlock> block);
    void noteTelemetry(const RunTelemetry& telemetry, std::optional<TraceBlock> block, std::int64_t tokens);
    // Stops the heartbeat, queues the end line and the file's closing, and refuses every later line;
    // a second call changes nothing.
    void finish(End end);
    // One heartbeat tick: a timer sample of the basis and a memory reading (none without a reading).
    void sampleHeartbeat();

    // Blocks until every queued line has been written (or dropped).
    void waitUntilWritten();
    // True once the trace takes no more lines (finished, or a write failed).
    bool isClosed() const;
    bool isHeartbeatRunning() const;
    Basis basis() const;

    // The folder's upkeep. Only entries whose names end ".ndjson" are traces; no operation follows
    // a symbolic link, and a folder that cannot be listed is left alone. None reports an error.

    // Keeps the `keep` newest traces by modification time (ties: the greater name survives; an
    // unreadable time counts as the oldest) and removes the rest. A trace named `spared` is neither
    // counted nor removed.
    static void prune(const std::string& folder, std::int64_t keep, std::string_view spared = {});
    // Removes every trace whose name does not begin with the text of a UUID in `keeping`.
    static void removeOrphanedTraces(const std::string& folder, const std::set<Uuid>& keeping);
    // Keeps clean and declared traces, rewrites undeclared ones without their ids (removing them
    // when that fails), and removes unreadable ones that show undeclared ids.
    static void redactTokenIDs(const std::string& folder);
    static TraceTokenIDState tokenIDState(const std::string& trace);
    // Replaces the ids with their digests, keeping the file's times; true when the result inspects
    // clean. The file is untouched when it cannot be read or a line is not a JSON object.
    static bool rewriteWithoutTokenIDs(const std::string& trace);
    // For a trace that does not inspect: whether any line shows token ids while the last start line
    // read does not declare them.
    static bool showsUndeclaredTokenIDs(const std::string& trace);
    // Removes "<UPPER-CASE UUID>-*.ndjson".
    static void removeTraces(const std::string& folder, const Uuid& conversation);

private:
    RunTraceRecorder(const std::string& directory, const std::string& name, int descriptor, bool recordsTokenIDs,
                     Options options);

    // Caller holds lock_.
    void queueDrainLocked();
    void drainOnQueue();
    void closeOnQueue();
    void stopHeartbeat();

    const std::string path_;
    const bool recordsTokenIDs_;
    const Options options_;

    mutable std::mutex lock_;  // guards accepting_, pending_, drainQueued_ and closeRequested_
    bool accepting_ = true;
    std::vector<RunTraceLine> pending_;  // accepted lines the writer has not taken yet, in order
    bool drainQueued_ = false;
    bool closeRequested_ = false;
    int descriptor_;  // used only on the writer queue after construction

    mutable std::mutex basisLock_;  // guards basis_, heartbeat_ and heartbeatStartedAt_
    Basis basis_;
    std::unique_ptr<TimerSource> heartbeat_;
    SystemTime heartbeatStartedAt_;

    SerialQueue& writer_;  // runTraceWriterQueue()
};

// The stored trace the views are offered for a chat.
struct RunRecordFile {
    std::string path;
    bool containsTokenIDs = true;  // unless the trace inspects clean

    // The newest "<UPPER-CASE UUID>-*.ndjson" trace in `folder`, as a path; none without one. Names
    // order by their time stamp, then by the same-second number ("_1", "_2", ..., "_10") as a number.
    static std::optional<std::string> latest(const std::string& folder, const Uuid& conversation);
    // The newest trace offered with its inspection.
    static std::optional<RunRecordFile> latestRecord(const std::string& folder, const Uuid& conversation);
    bool operator==(const RunRecordFile&) const = default;
};

// The heartbeat queue every recorder shares.
SerialQueue& runTraceHeartbeatQueue();
// The writer queue every recorder shares: lines, closes and the folder's upkeep, in call order.
SerialQueue& runTraceWriterQueue();

}  // namespace corvane

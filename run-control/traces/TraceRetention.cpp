/*
 * Removes, rewrites and looks up trace files in one folder, judging them by name, modification
 * time or contents. Each folder operation opens the folder afresh and walks the names it lists;
 * when the folder does not open, it changes nothing or returns no path. No state is held here
 * between calls, so the files on disk are the only record. Pruning orders traces by modification
 * time, while the search for a conversation's latest trace orders them by name alone.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "run-control/traces/RunTraceFolder.hpp"
#include "run-control/traces/RunTraceRecorder.hpp"
#include "run-control/traces/TraceInspection.hpp"
#include "run-control/traces/TraceLineReader.hpp"

namespace corvane {

namespace {

// Length of a UUID's canonical text.
constexpr std::size_t uuidTextLength = 36;

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// A trace name split into its stem and the number the recorder adds ("_1", "_2", ...) when a stem
// is taken already; 0 without one.
struct TraceNameOrder {
    std::string_view stem;
    std::uint64_t suffix = 0;
};

// Cuts the extension by length alone, so names must end in it. "x_12.ndjson" gives stem "x" and
// suffix 12, while "x-12.ndjson" keeps the stem "x-12" with suffix 0. The stem is a view into the
// name, which must outlive the result.
TraceNameOrder traceNameOrder(std::string_view name) {
    constexpr std::string_view extension = ".ndjson";
    constexpr std::size_t longestSuffixDigits = 18;  // below 10^18: no overflow
    std::string_view stem = name.substr(0, name.size() - extension.size());
    std::size_t digits = 0;
    while (digits < stem.size() && std::isdigit(static_cast<unsigned char>(stem[stem.size() - 1 - digits]))) ++digits;
    // The whole-stem test must come before the '_' lookup: for a stem of digits alone the index
    // would wrap below zero.
    if (digits == 0 || digits > longestSuffixDigits || digits == stem.size() || stem[stem.size() - 1 - digits] != '_') {
        return {stem, 0};
    }
    std::uint64_t suffix = 0;
    for (const char digit : stem.substr(stem.size() - digits))
        suffix = suffix * 10 + static_cast<unsigned>(digit - '0');
    return {stem.substr(0, stem.size() - digits - 1), suffix};
}

// Newer first by stem, then by suffix as a number, so "_10" follows "_9"; equal orders by name.
bool isNewerTraceName(const std::string& name, const std::string& than) {
    const auto a = traceNameOrder(name);
    const auto b = traceNameOrder(than);
    if (a.stem != b.stem) return a.stem > b.stem;
    if (a.suffix != b.suffix) return a.suffix > b.suffix;
    // Reached by "x_7" and "x_07", whose stems and numbers match; the full name still gives them
    // one fixed order.
    return name > than;
}

TraceTokenIDState inspectEntry(const RunTraceFolder& folder, const std::string& name) {
    const int descriptor = openTraceForReading(folder.descriptor(), name);
    if (descriptor < 0) return TraceTokenIDState::unreadable;
    const auto state = inspectTraceDescriptor(descriptor);
    ::close(descriptor);
    return state;
}

// False also covers a trace that does not open, so redactTokenIDs leaves such a file in place.
bool scanEntry(const RunTraceFolder& folder, const std::string& name) {
    const int descriptor = openTraceForReading(folder.descriptor(), name);
    if (descriptor < 0) return false;
    const bool shows = scanTraceDescriptorForUndeclaredTokenIDs(descriptor);
    ::close(descriptor);
    return shows;
}

}  // namespace

// The spared trace is left out before counting and takes none of the kept places: with five
// traces, one of them spared, and keep 2, two are removed and three remain.
void RunTraceRecorder::prune(const std::string& folderPath, std::int64_t keep, std::string_view spared) {
    const auto folder = RunTraceFolder::open(folderPath);
    if (!folder) return;
    struct Entry {
        SystemTime modified;
        std::string name;
    };
    std::vector<Entry> entries;
    for (const auto& name : folder->traceNames()) {
        if (!spared.empty() && name == spared) continue;
        // A trace without a known modification time counts as the oldest, so it is among the first
        // to go.
        entries.push_back({folder->modificationTime(name).value_or(SystemTime::min()), name});
    }
    // Clamped before the conversion, since -1 as a size_t would be huge and keep everything; a
    // negative keep acts as 0.
    const auto kept = static_cast<std::size_t>(std::max<std::int64_t>(keep, 0));
    if (kept >= entries.size()) return;
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        // Names break ties, so the choice among traces of equal time does not depend on listing
        // order.
        return a.name > b.name;
    });
    for (std::size_t i = kept; i < entries.size(); ++i) folder->remove(entries[i].name);
}

void RunTraceRecorder::removeOrphanedTraces(const std::string& folderPath, const std::set<Uuid>& keeping) {
    const auto folder = RunTraceFolder::open(folderPath);
    if (!folder) return;
    for (const auto& name : folder->traceNames()) {
        const auto conversation = Uuid::parse(std::string_view(name).substr(0, uuidTextLength));
        // A name whose first 36 characters do not parse as a UUID is removed too, and an empty set
        // removes every listed trace.
        if (!conversation || !keeping.contains(*conversation)) folder->remove(name);
    }
}

void RunTraceRecorder::redactTokenIDs(const std::string& folderPath) {
    const auto folder = RunTraceFolder::open(folderPath);
    if (!folder) return;
    for (const auto& name : folder->traceNames()) {
        switch (inspectEntry(*folder, name)) {
            case TraceTokenIDState::clean:
            case TraceTokenIDState::declared:
                break;
            case TraceTokenIDState::undeclared:
                if (!rewriteWithoutTokenIDs(folder->path() + "/" + name)) folder->remove(name);
                break;
            case TraceTokenIDState::unreadable:
                // The state could not be told, so a separate scan of the contents decides; when it
                // finds nothing the trace stays.
                if (scanEntry(*folder, name)) folder->remove(name);
                break;
        }
    }
}

void RunTraceRecorder::removeTraces(const std::string& folderPath, const Uuid& conversation) {
    const auto folder = RunTraceFolder::open(folderPath);
    if (!folder) return;
    const std::string prefix = conversation.text() + "-";
    for (const auto& name : folder->traceNames()) {
        if (startsWith(name, prefix)) folder->remove(name);
    }
}

std::optional<std::string> RunRecordFile::latest(const std::string& folderPath, const Uuid& conversation) {
    const auto folder = RunTraceFolder::open(folderPath);
    if (!folder) return std::nullopt;
    const std::string prefix = conversation.text() + "-";
    const std::string* greatest = nullptr;
    for (const auto& name : folder->traceNames()) {
        if (startsWith(name, prefix) && (greatest == nullptr || isNewerTraceName(name, *greatest))) greatest = &name;
    }
    if (greatest == nullptr) return std::nullopt;
    return folderPath + "/" + *greatest;
}

std::optional<RunRecordFile> RunRecordFile::latestRecord(const std::string& folder, const Uuid& conversation) {
    auto path = latest(folder, conversation);
    if (!path) return std::nullopt;
    // Read before the path is moved into the record. Every state but clean, declared and
    // unreadable included, sets the record's second field to true.
    const bool clean = RunTraceRecorder::tokenIDState(*path) == TraceTokenIDState::clean;
    return RunRecordFile{std::move(*path), !clean};
}

}  // namespace corvane

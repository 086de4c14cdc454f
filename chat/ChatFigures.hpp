// The figures printed after each chat reply, computed from the run's recorded events alone: the
// decode rate, the dense and expert bytes read per decoded token (the growth of the passes' byte
// accounting from the end of the prefill to the end of the last pass), the rate at which expert
// bytes streamed beside the storage benchmark's uncached rate at the same read size and queue
// depth, the peak footprint against the budget, the share of pass time spent waiting for reads
// (the pass summaries' terms that the model family's runner names as read waits) and the read path
// the run used. Each family says how its runs are read (`ChatRunReading`).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "chat/StorageReadAnchor.hpp"
#include "runners/telemetry/ReadComputeShares.hpp"
#include "runs/contract/RunContract.hpp"

namespace corvane {

struct ChatFigures {
    // "finished", "cancelled", or "incomplete" when the events hold neither end.
    std::string outcome = "incomplete";
    std::int64_t tokenCount = 0;
    std::optional<double> tokensPerSecond;
    std::optional<double> prefillSeconds;
    std::optional<double> decodeSeconds;
    // Per decoded token (every token after the prefill's).
    std::optional<double> denseBytesPerToken;
    std::optional<double> expertBytesPerToken;
    // Expert bytes of the decode passes over their seconds.
    std::optional<double> expertBytesPerSecond;
    // Dense and expert bytes of the decode passes over their seconds: the decode's read rate.
    std::optional<double> decodeBytesPerSecond;
    std::optional<StorageReadAnchor> storageAnchor;
    std::optional<double> expertRateToStorageRatio;
    std::optional<double> decodeRateToStorageRatio;
    // The run's peak against its budget: the kernel's high-water mark of resident memory over the
    // run ("VmHWM", resident pages of every kind, so an upper bound of the footprint), or, where the
    // mark could not be reset for the run, the largest footprint sampled between layers ("sampled",
    // with the reason in `peakNote`).
    std::uint64_t peakFootprintBytes = 0;
    std::string peakSource = "sampled";
    std::optional<std::uint64_t> sampledPeakFootprintBytes;
    std::optional<std::string> peakNote;
    // The floor and working reserve the turn was admitted with, where the run states them.
    std::optional<std::uint64_t> statedFloorBytes;
    std::optional<std::uint64_t> workingReserveBytes;
    std::uint64_t budgetBytes = 0;
    bool budgetRespected = false;
    // (deterministicRead + stagerWait + expertIOWait) over the seconds of the summarised passes.
    std::optional<double> ioWaitShare;
    // Layer-boundary memory reclaim over the seconds of the summarised passes.
    std::optional<double> reclaimShare;
    std::int64_t summarisedPassCount = 0;
    // Where the decode passes' time went (device busy, overlap and the split), as every decode
    // bench reports it; absent without decode pass summaries.
    std::optional<ReadComputeShares> readComputeShares;
    std::string readPath;
    // What the run's one-token step did per decode token, as the run logged it; empty without it.
    std::string stepLine;
    // Each save the run attempted that failed: what, the file and why in the system's words (V4.1's
    // session state). The family's own figure lines show them beside what they concern; the chat
    // repeats them on standard error.
    std::vector<std::string> failedSaves;

    bool operator==(const ChatFigures&) const = default;
};

// Where a peak came from (`ChatFigures::peakSource`): the kernel's high-water mark of resident
// memory over the run; the largest footprint sampled between layers; or that sample raised by the
// process's high-water mark where the mark rose during the run.
namespace ChatPeakSource {
inline constexpr std::string_view kernelMark = "VmHWM";
inline constexpr std::string_view sampled = "sampled";
inline constexpr std::string_view sampledOrKernelMark = "sampled+VmHWM";
}  // namespace ChatPeakSource

// How the figures read one model family's runs.
struct ChatRunReading {
    // The pass-summary terms that are time spent waiting for reads.
    std::vector<std::string> ioWaitTerms;
    // The peak's source when the run's record does not state one.
    std::string peakSource = std::string(ChatPeakSource::sampled);
    // Reads what the family's run record (the summary's result document) adds: the read path (only
    // where `figures.readPath` is still empty), the peak's source, its note, the sampled peak, the
    // floor, the working reserve and the saves that failed. Absent: the record adds nothing.
    std::function<void(const RunSummary& summary, ChatFigures& figures)> readRunRecord;
};

// Reads the peak a run record (the summary's result document) states: its source
// ("peakFootprintSource"), the largest sample ("sampledPeakFootprintBytes") and why the kernel's mark
// was not used ("peakFootprintNote"), each where present. A record that is not a JSON object adds
// nothing.
void readRunRecordPeak(const RunSummary& summary, ChatFigures& figures);

// The figures of one run's events in the order they arrived. `anchor` is the storage benchmark's
// rate measured for this session (absent when it was not measured); `readPath` names how the run
// read its weights, or is empty when the run says it: its "read path: " log line, else what its run
// record states (a cancelled run logs no read path).
ChatFigures computeChatFigures(const std::vector<RunEvent>& events, const std::optional<StorageReadAnchor>& anchor,
                               const std::string& readPath, const ChatRunReading& reading);

// A JSON object keyed by the field names; absent values left out. Throws JSONEncodingError for a
// number that is not finite.
nlohmann::ordered_json encodeChatFigures(const ChatFigures& figures);
// "budgetExceeded: the run's peak <peak> (<source>) passed the budget <budget>" for a run over its
// budget, else empty.
std::string budgetExceededText(const ChatFigures& figures);
// Human-readable lines for the terminal.
std::vector<std::string> chatFigureLines(const ChatFigures& figures);

}  // namespace corvane

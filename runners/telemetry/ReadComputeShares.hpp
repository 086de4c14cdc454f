// Where a run's decode time went, one definition for every family's decode bench and run log:
// the device-busy share (time with at least one read in flight), the overlap share (time with
// reads in flight while the decode thread computed), and the split of the decode passes into
// expert read wait, dense read wait, expert compute, dense compute and overhead, each over the
// decode passes' time. Built from the passes' phase summaries; a family that meters its reads
// adds the two terms named here beside each pass.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runs/contract/RunPhaseSummary.hpp"

namespace corvane {

namespace ReadComputeTermName {
// Beside a pass: time with at least one read in flight (its count: reads ended in the pass).
inline constexpr std::string_view readBusy = "readBusy";
// Beside a pass: time with reads in flight while the computing thread did not wait for one.
inline constexpr std::string_view readComputeOverlap = "readComputeOverlap";
}  // namespace ReadComputeTermName

// A term of a pass's summary, its seconds at least 0.
RunPhaseTerm passPhaseTerm(std::string_view name, double seconds, std::optional<std::int64_t> count, bool insidePass);
// The two terms beside a pass from the reads over it, each at most the pass: readBusy with the
// reads counted, and readComputeOverlap.
void addReadComputeTerms(std::vector<RunPhaseTerm>& terms, double busySeconds, std::int64_t reads,
                         double overlapSeconds, double passSeconds);
// Pass `passIndex` (0: the prefill, else a decode pass) of `passSeconds` with `terms`; absent when
// the terms do not fit the pass.
std::optional<RunPhaseSummary> fittedPassSummary(std::int64_t passIndex, double passSeconds,
                                                 std::vector<RunPhaseTerm> terms);

struct ReadComputeShares {
    int passCount = 0;
    double passSeconds = 0;
    // Absent when the passes carry no read activity.
    std::optional<double> deviceBusy;
    std::optional<double> overlap;
    double expertReadWait = 0;  // waiting for expert reads
    double denseReadWait = 0;   // waiting for the stager or reading dense tensors on the decode thread
    double expertCompute = 0;   // evaluating expert products
    double denseCompute = 0;    // the rest of the layers' time: attention, routing, shared experts
    double overhead = 0;        // what is left: graph building, bookkeeping, the output head
    bool operator==(const ReadComputeShares&) const = default;
};

// The shares over the decode passes among `summaries` (prefill passes are left out); absent when
// there is no decode pass with time.
std::optional<ReadComputeShares> readComputeShares(const std::vector<RunPhaseSummary>& summaries);

// "decode read shares: device busy 0.93, overlap 0.71; expert read wait 0.20, dense read wait 0.01,
// expert compute 0.30, dense compute 0.25, overhead 0.24 (31 passes)"
std::string readComputeSharesLine(const ReadComputeShares& shares);

void to_json(nlohmann::ordered_json& json, const ReadComputeShares& shares);

}  // namespace corvane

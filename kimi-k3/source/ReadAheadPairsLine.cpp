/*
 * Reports which pairs of a finished schedule fit, as a list of skipped layers and as one line of
 * text; the line is built from that list, so its count and its layers agree.
 */
#include "kimi-k3/source/ReadAheadPairsLine.hpp"

#include "storage/core/ByteSize.hpp"

namespace corvane {

std::vector<std::int64_t> skippedReadAheadLayers(const std::vector<ReadAheadPairSchedule::Decision>& schedule) {
    std::vector<std::int64_t> skipped;
    for (const auto& decision : schedule) {
        if (!decision.fits()) skipped.push_back(decision.stagedLayer);
    }
    return skipped;
}

std::string readAheadPairsLine(std::int64_t depth, std::uint64_t reserveBytes,
                               const std::vector<ReadAheadPairSchedule::Decision>& schedule) {
    const std::vector<std::int64_t> skipped = skippedReadAheadLayers(schedule);
    // The fitting count is what remains after the skipped pairs: five pairs with layers 2 and 4
    // skipped print "3/5 pairs fit, skipping layers [2, 4]". An empty schedule prints "0/0".
    std::string line = "deterministic read-ahead: depth " + std::to_string(depth) + ", reserve " +
                       formatByteCount(reserveBytes) + ", " + std::to_string(schedule.size() - skipped.size()) + "/" +
                       std::to_string(schedule.size()) + " pairs fit";
    if (skipped.empty()) return line;
    line += ", skipping layers [";
    for (std::size_t i = 0; i < skipped.size(); ++i) line += (i > 0 ? ", " : "") + std::to_string(skipped[i]);
    return line + "]";
}

}  // namespace corvane

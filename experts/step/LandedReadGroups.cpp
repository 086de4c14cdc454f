#include "experts/step/LandedReadGroups.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"
#include "storage/core/MonotonicClock.hpp"

namespace corvane {

std::size_t leastLandedGroup(const std::vector<ReadTicket>& tickets, const ReadPipelineConfiguration& configuration) {
    const auto granule = static_cast<std::uint64_t>(std::max<std::int64_t>(1, configuration.granuleBytes));
    std::uint64_t room = 0;  // the arena room the call's reads take
    for (const ReadTicket& ticket : tickets) {
        const std::optional<std::uint64_t> rounded = roundUp(ticket.request().length, granule);
        const std::optional<std::uint64_t> sum = rounded ? checkedAdd(room, *rounded) : std::nullopt;
        if (!sum) return 1;
        room = *sum;
    }
    const auto arena = static_cast<std::uint64_t>(std::max<std::int64_t>(0, configuration.arenaBytes));
    return room <= arena / 3 ? (tickets.size() + 1) / 2 : 1;
}

void forEachLandedReadGroup(ReadPipeline& pipeline, ReadCompletions& completions, std::size_t leastGroup,
                            const std::function<void(std::uint64_t nanoseconds)>& waited,
                            const std::function<void(std::span<const std::size_t> group)>& compute,
                            const std::string& reason, ReadsBehind behind) {
    const std::size_t least = std::max<std::size_t>(1, leastGroup);
    try {
        std::vector<std::size_t> landed;
        std::size_t handedOut = 0;
        while (!completions.done()) {
            landed.clear();
            // With nothing behind: half of what is left, rounded up, at most the least count, so
            // that the groups halve down to one read and only the last read's products run after
            // the last read lands. With reads behind, the least count (the wait ends when all landed).
            const std::size_t left = completions.size() - handedOut;
            const std::size_t wanted = behind == ReadsBehind::queued ? least : std::min(least, (left + 1) / 2);
            const std::uint64_t waitStart = MonotonicClock::nowNanoseconds();
            try {
                do {
                    const std::vector<std::size_t> more = completions.next();
                    landed.insert(landed.end(), more.begin(), more.end());
                } while (landed.size() < wanted && !completions.done());
            } catch (...) {
                waited(MonotonicClock::nowNanoseconds() - waitStart);
                throw;
            }
            waited(MonotonicClock::nowNanoseconds() - waitStart);
            handedOut += landed.size();
            compute(landed);
            for (const std::size_t r : landed) completions.release(r);
        }
    } catch (...) {
        pipeline.cancel(completions.held(), reason);
        throw;
    }
}

}  // namespace corvane

/*
 * Bounds reads in flight by holding their tickets: a queue refilled before each wait, or one
 * group's vector at a time.
 */
#include "model-weights/reads/WindowedReads.hpp"

#include <algorithm>
#include <deque>
#include <iterator>

namespace corvane {

void readInWindow(std::size_t count, std::size_t window, std::vector<ReadTicket> started,
                  const std::function<ReadTicket(std::size_t read)>& submit,
                  const std::function<void(std::size_t read, std::span<std::byte> bytes)>& use) {
    // A window of zero counts as one; otherwise nothing would be submitted and front() would be
    // called on an empty queue.
    const std::size_t held = std::max<std::size_t>(window, 1);
    std::deque<ReadTicket> inFlight(std::make_move_iterator(started.begin()), std::make_move_iterator(started.end()));
    for (std::size_t read = 0, next = inFlight.size(); read < count; ++read) {
        while (next < count && inFlight.size() < held) inFlight.push_back(submit(next++));
        // Tickets are queued in index order, so the front one belongs to this read. It is popped
        // after use, because the bytes need its ticket.
        use(read, inFlight.front().wait());
        inFlight.pop_front();
    }
}

void readInGroups(std::size_t groups, const std::function<std::vector<ReadTicket>(std::size_t group)>& submit,
                  const std::function<void(std::size_t group, const std::vector<std::span<std::byte>>& reads)>& use) {
    for (std::size_t group = 0; group < groups; ++group) {
        // Lives to the end of the iteration, so the spans stay valid throughout use.
        const std::vector<ReadTicket> tickets = submit(group);
        std::vector<std::span<std::byte>> landed;
        landed.reserve(tickets.size());
        for (const ReadTicket& ticket : tickets) landed.push_back(ticket.wait());
        use(group, landed);
    }
}

}  // namespace corvane

// Reads a family submits one after another under a bound on how many are in the pipeline at once:
// in a window (each read handed on in order and let go once used, the next one joining then) or in
// groups (a group's reads submitted together, used whole, and let go before the next group).
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// Reads 0..<count in order with at most `window` (at least one) in the pipeline at a time:
// `started` holds the first reads' tickets (submitted earlier, at most `window`), and `submit`
// submits read `read` once a read before it was used and let go. `use` gets each read's index and
// bytes, in order. The reads' failures and what `submit` or `use` throw pass through.
void readInWindow(std::size_t count, std::size_t window, std::vector<ReadTicket> started,
                  const std::function<ReadTicket(std::size_t read)>& submit,
                  const std::function<void(std::size_t read, std::span<std::byte> bytes)>& use);

// Groups 0..<groups one after another: `submit` submits a group's reads, each is waited for in
// order, `use` gets the group's index and its reads' bytes (in the order submitted), and the reads
// are let go before the next group is submitted. The reads' failures and what `submit` or `use`
// throw pass through.
void readInGroups(std::size_t groups, const std::function<std::vector<ReadTicket>(std::size_t group)>& submit,
                  const std::function<void(std::size_t group, const std::vector<std::span<std::byte>>& reads)>& use);

}  // namespace corvane

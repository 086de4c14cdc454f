// How an expert tile source (RoutedExpertTiles) hands one call's reads of a projection to the
// grouped products: in groups of reads that have landed, each group waiting for a least count of
// them, a group's buffers given back once its products ran. One rule for every tile source that
// reads its experts through the read pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

// The most landed reads a group of the call waits for (later groups wait for half of what is left
// where that is fewer: forEachLandedReadGroup). When the
// call's reads fit in a third of the read arena (a token's reads of one projection: the arena is
// planned for a layer's routed term), half of them, rounded up: one kernel call over many tiles
// runs near the kernel's rate, where a call per few tiles pays the pool's hand-off and its cut into
// tasks each time, and the first half is computed while the rest (a late read among them) is still
// at the device. Otherwise (a prompt's many experts) 1: every read that landed by then is a group,
// so that its tiles give their room back for the rest.
std::size_t leastLandedGroup(const std::vector<ReadTicket>& tickets, const ReadPipelineConfiguration& configuration);

// What follows a call's reads at the device. Where nothing of the caller's does, the last read's
// products are the ones the caller waits for after the device is done, and the groups halve down
// to one read; where more of the caller's reads are queued behind them (a layer's other expert
// projections), the device stays busy while the last group computes, and every group waits for
// the least count (the last for what is left): fewer, larger kernel calls for the same products.
enum class ReadsBehind { none, queued };

// Hands the reads of `completions` to `compute` in landing order, each group waiting for
// `leastGroup` landed reads (a least of 0 counts as 1), or, with no reads `behind`, half of the
// reads not yet handed out, rounded up, where that is fewer: the groups halve down to one read, so
// that only the last read's products run after the last read lands. Each read once,
// and releases a group's reads once `compute` returns (compute may release some earlier itself).
// `waited` hears the nanoseconds of each wait for a group, also of one that ends in an error. Any
// error (a read's, or one `compute` throws) leaves with none of the set's reads at the device: the
// held ones are cancelled through `pipeline` with `reason` first.
void forEachLandedReadGroup(ReadPipeline& pipeline, ReadCompletions& completions, std::size_t leastGroup,
                            const std::function<void(std::uint64_t nanoseconds)>& waited,
                            const std::function<void(std::span<const std::size_t> group)>& compute,
                            const std::string& reason, ReadsBehind behind = ReadsBehind::none);

}  // namespace corvane

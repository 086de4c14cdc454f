// How a Qwen4 run read its weights, for the run's "read path: " line: through the page cache, or
// around it, with the bytes each route served for the container's reads (dense items, embedding
// rows, output-head tiles) and for the expert tiles. The n-gram table's row pages are always read
// through the page cache, and an uncached line says so.
#pragma once

#include <optional>
#include <string>

#include "platform/files/UncachedFile.hpp"

namespace corvane {

struct Qwen4ReadPath {
    bool uncachedRequested = false;
    UncachedRouteCounts dense;
    UncachedRouteCounts expert;
    bool operator==(const Qwen4ReadPath&) const = default;

    // "page cache", or "uncached: dense <a> direct + <b> dropped, expert <c> direct + <d> dropped;
    // n-gram rows through the page cache".
    std::string text() const;
};

// Route counts `now` less an earlier snapshot `before` of the same counters (0 where a counter
// went backwards, as when a store was replaced by a fresh one).
UncachedRouteCounts qwen4RoutesSince(const UncachedRouteCounts& now, const UncachedRouteCounts& before);

}  // namespace corvane

// Which read path a DeepSeek run's weight reads took: whether reads around the page cache were asked
// for, and the bytes the dense weights and the routed experts read by each uncached route.
#pragma once

#include <string>

#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

namespace corvane {

struct DeepSeekV4ReadPath {
    bool uncachedRequested = false;
    DeepSeekV4ReadRoutes routes;
    bool operator==(const DeepSeekV4ReadPath&) const = default;

    // "page cache", or "uncached: dense <a> direct + <b> dropped, expert <c> direct + <d> dropped".
    std::string text() const;
};

}  // namespace corvane

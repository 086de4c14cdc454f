// Which read path a run's weight reads took: whether reads around the page cache were asked
// for, and the bytes the dense weights and the routed experts read by each uncached route.
#pragma once

#include <string>

#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

namespace corvane {

struct WeightReadPath {
    bool uncachedRequested = false;
    WeightReadRoutes routes;
    bool operator==(const WeightReadPath&) const = default;

    // "page cache", or "uncached: dense <a> direct + <b> dropped, expert <c> direct + <d> dropped".
    std::string text() const;
};

}  // namespace corvane

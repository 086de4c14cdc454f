// Where a reply ends for the reader: before the first id that the model family's stop rule
// accepts. Each family states its own rule; the cut itself is the same for all.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace corvane {

// The ids before the first one `isStop` accepts (all of them when it accepts none).
std::vector<std::int64_t> idsBeforeFirstStop(std::span<const std::int64_t> ids,
                                             const std::function<bool(std::int64_t)>& isStop);

}  // namespace corvane

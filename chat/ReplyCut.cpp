/*
 * Copies the ids up to the stop, leaving it out: 5, 7, 2, 9 with 2 accepted gives 5, 7.
 */
#include "chat/ReplyCut.hpp"

#include <algorithm>

namespace corvane {

std::vector<std::int64_t> idsBeforeFirstStop(std::span<const std::int64_t> ids,
                                             const std::function<bool(std::int64_t)>& isStop) {
    const auto stop = std::find_if(ids.begin(), ids.end(), [&](std::int64_t id) { return isStop(id); });
    return {ids.begin(), stop};
}

}  // namespace corvane

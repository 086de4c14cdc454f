// What one streamed pass of a block reads through the pipeline, and what pinning it is priced at.
#include <algorithm>

#include "deepseek-v41/artifact/DeepSeekV41BlockArtifact.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::uint64_t DeepSeekV41BlockArtifact::densePassReadBytes() const {
    std::optional<std::uint64_t> sum = 0;
    for (const DeepSeekV41UnitReads::Range& read : denseReads_.reads) sum = checkedAdd(sum, read.length);
    return sum.value_or(0);
}

std::uint64_t DeepSeekV41BlockArtifact::pinnedResidentBytes() const {
    return std::max(denseResidentBytes(), densePassReadBytes());
}

}  // namespace corvane

/*
 * Walks the tree below a root for tile containers and makes one probe from the largest, with every
 * container's path as its span.
 */
#include "chat/ExpertContainerProbe.hpp"

#include <algorithm>
#include <filesystem>
#include <vector>

#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {

std::optional<ChatStorageProbe> largestExpertContainerProbe(const std::string& root, std::int64_t queueDepth) {
    std::optional<ChatStorageProbe> probe;
    std::uint64_t largest = 0;
    std::vector<std::string> span;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".mxfp4tile") continue;
        span.push_back(entry.path().string());
        const std::uint64_t bytes = entry.file_size();
        // Only a file larger than all before it has its header opened: of sizes 5, 9 and 9, the
        // first two are.
        if (bytes <= largest) continue;
        const QuantizedTileContainer::Layout layout = QuantizedTileContainer::open(entry.path().string());
        largest = bytes;
        probe = ChatStorageProbe{entry.path().string(), static_cast<std::int64_t>(layout.tileStride), queueDepth};
    }
    if (probe) {
        // Directory iteration has no specified order; sorting gives the same span each time.
        std::sort(span.begin(), span.end());
        probe->spanPaths = std::move(span);
    }
    return probe;
}

ExpertContainerProbeOnce::ExpertContainerProbeOnce(std::string root, std::int64_t queueDepth)
    : root_(std::move(root)), queueDepth_(queueDepth) {}

std::optional<ChatStorageProbe> ExpertContainerProbeOnce::get() const {
    const std::lock_guard guard(lock_);
    // The outer optional records that the walk finished, the inner whether it found anything, so
    // an empty result is kept too.
    if (!probe_) probe_ = largestExpertContainerProbe(root_, queueDepth_);
    return *probe_;
}

}  // namespace corvane

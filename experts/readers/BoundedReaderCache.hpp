// Keeps at most a fixed number of tile readers open, one per container path: a lookup returns
// the open reader or opens one, closing the least recently used reader first when the cache is
// full, and the statistics of every reader it closes are folded into running totals so that a
// run's read accounting survives eviction. Owned by one backend and called from one thread at a
// time; it takes no lock. Closing a reader waits for its threads and gives back its slots.
#pragma once

#include "experts/readers/RetiredReaderStatistics.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/reader/DecodedRangeSource.hpp"
#include "storage/reader/TileReader.hpp"
#include "storage/reader/TileReaderConfiguration.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace corvane {

// What a container gives for opening its reader: the file and, for a coded container, the
// source of its decoded bytes.
struct ReaderContainer {
    std::string filePath;
    std::shared_ptr<DecodedRangeSource> decodedSource;
};

// What the owning backend gives every reader it opens.
struct ReaderOwner {
    std::shared_ptr<BufferPool> pool;
    TileReaderConfiguration configuration;
};

class BoundedReaderCache {
public:
    // Opens the reader of a container; its errors reach the caller of the lookup unchanged.
    using Opener = std::function<std::shared_ptr<TileReader>()>;

    static constexpr std::int64_t minimumLimit = 3;

    // A limit below 3 is raised to 3: one layer holds three readers at once.
    explicit BoundedReaderCache(std::int64_t limit);
    ~BoundedReaderCache();
    BoundedReaderCache(const BoundedReaderCache&) = delete;
    BoundedReaderCache& operator=(const BoundedReaderCache&) = delete;

    // The open reader for `path` (now the most recently used), or a new one from `open`, made
    // after closing least recently used readers until there is room. An open that throws leaves
    // those evictions done and nothing else changed.
    std::shared_ptr<TileReader> reader(const std::string& path, const Opener& open);
    // The same lookup, opening the container's file with TileReader::openPath with the owner's
    // pool and reader configuration and the container's decoded source, without a read observer.
    std::shared_ptr<TileReader> reader(const std::string& path, const ReaderContainer& container,
                                       const ReaderOwner& owner);

    // Folds and closes every open reader, least recently used first, and empties the cache; not
    // counted as evictions. The cache stays usable.
    void retireAll();

    std::int64_t limit() const noexcept { return limit_; }
    const std::map<std::string, std::shared_ptr<TileReader>>& readers() const noexcept { return readers_; }
    // Paths of the open readers, least recently used first.
    const std::vector<std::string>& order() const noexcept { return order_; }
    const RetiredReaderStatistics& retired() const noexcept { return retired_; }
    std::int64_t evictionCount() const noexcept { return evictionCount_; }
    std::int64_t openCount() const noexcept { return openCount_; }

private:
    // Removes, folds and closes the reader of `path`, if open.
    void evict(const std::string& path);
    void foldAndClose(TileReader& reader);

    std::int64_t limit_;
    std::map<std::string, std::shared_ptr<TileReader>> readers_;
    std::vector<std::string> order_;
    RetiredReaderStatistics retired_;
    std::int64_t evictionCount_ = 0;
    std::int64_t openCount_ = 0;
};

}  // namespace corvane

/*
 * Finds readers in a map and keeps their recency in a separate vector of paths, least recently
 * used at the front. A hit moves its path to the back; a miss evicts from the front until there is
 * room, then opens and records the new reader. Eviction and retiring both save a reader's figures
 * before closing it.
 */
#include "experts/readers/BoundedReaderCache.hpp"

#include <algorithm>

namespace corvane {

BoundedReaderCache::BoundedReaderCache(std::int64_t limit) : limit_(std::max(limit, minimumLimit)) {}

BoundedReaderCache::~BoundedReaderCache() = default;

std::shared_ptr<TileReader> BoundedReaderCache::reader(const std::string& path, const Opener& open) {
    if (const auto found = readers_.find(path); found != readers_.end()) {
        const auto position = std::find(order_.begin(), order_.end(), path);
        // Rotating moves the path to the back and keeps the others in order: a lookup of a in a,
        // b, c gives b, c, a.
        if (position != order_.end()) std::rotate(position, position + 1, order_.end());
        return found->second;
    }
    while (static_cast<std::int64_t>(readers_.size()) >= limit_ && !order_.empty()) evict(order_.front());
    // Runs before the map, the order or the count take the new path, so a throwing opener leaves
    // no entry behind.
    std::shared_ptr<TileReader> opened = open();
    readers_.emplace(path, opened);
    order_.push_back(path);
    ++openCount_;
    return opened;
}

std::shared_ptr<TileReader> BoundedReaderCache::reader(const std::string& path, const ReaderContainer& container,
                                                       const ReaderOwner& owner) {
    return reader(path, [&] {
        return TileReader::openPath(container.filePath, owner.configuration, owner.pool, {}, container.decodedSource);
    });
}

void BoundedReaderCache::evict(const std::string& path) {
    const auto found = readers_.find(path);
    if (found == readers_.end()) {
        // A path in the order without a reader: drop it so that eviction always progresses.
        order_.erase(std::find(order_.begin(), order_.end(), path));
        return;
    }
    const std::shared_ptr<TileReader> evicted = found->second;
    readers_.erase(found);
    // The path may be a reference to the front of this very vector, so it must not be read after
    // this erase.
    order_.erase(std::find(order_.begin(), order_.end(), path));
    foldAndClose(*evicted);
    ++evictionCount_;
}

void BoundedReaderCache::retireAll() {
    for (const auto& path : order_) {
        if (const auto found = readers_.find(path); found != readers_.end()) foldAndClose(*found->second);
    }
    readers_.clear();
    order_.clear();
}

void BoundedReaderCache::foldAndClose(TileReader& reader) {
    retired_.fold(reader.statistics(), reader.latencySamplesNanoseconds());
    reader.close();
}

}  // namespace corvane

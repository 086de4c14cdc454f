// The routed experts of a Qwen4 container: streamed (each chosen expert's tiles read through the
// run's read pipeline, one read per stored tile, checked as they land and used where they landed)
// or resident (every tile read through the pipeline once, digest-checked and copied into stacks
// when the store is made). Qwen4ExpertTiles hands both out as tiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "qwen4/moe/Qwen4MoE.hpp"

namespace corvane {

// Where expert tiles report their work: the tile reads made and the nanoseconds waited for them.
class Qwen4ExpertStackProfile {
public:
    virtual ~Qwen4ExpertStackProfile() = default;
    virtual void addTileRequests(std::int64_t count) = 0;
    virtual void addExpertWait(std::uint64_t nanoseconds) = 0;
};

class Qwen4ExpertStore {
public:
    // A streamed store over the reads; `verifiesTileDigests` checks every tile's SHA-256 as it lands.
    static std::shared_ptr<Qwen4ExpertStore> make(std::shared_ptr<Qwen4WeightReads> reads, bool verifiesTileDigests);
    // A resident store: every layer unit's tiles read, digest-checked and stacked now.
    static std::shared_ptr<Qwen4ExpertStore> makeResident(std::shared_ptr<Qwen4WeightReads> reads);
    Qwen4ExpertStore(const Qwen4ExpertStore&) = delete;
    Qwen4ExpertStore& operator=(const Qwen4ExpertStore&) = delete;

    // The resident stacks of the unit (expert e at row e), held by the store. Resident stores only
    // (Qwen4Error configuration otherwise); a unit without them is refused (artifact).
    const Qwen4MoE::ExpertStacks& residentStacks(const std::string& unit) const;
    // The tile layout of a unit's projection; Qwen4Error (artifact) when the container has none.
    const QuantizedTileContainer::Layout& layout(const std::string& unit, Qwen4ExpertProjection projection) const;
    // Checks a tile the pipeline landed for `expert` (its size, and its digest when the store
    // checks digests) and counts its bytes. Throws Qwen4Error (artifact) or the digest's error.
    void landed(const std::string& unit, Qwen4ExpertProjection projection, std::int64_t expert,
                const ReadTicket& ticket) const;

    std::int64_t residentBytes() const;
    bool isResident() const { return residentStore_; }
    // The routed-expert bytes the store's tiles brought, summed since it was made.
    std::uint64_t expertBytesRead() const { return expertBytesRead_.load(); }
    // Reads through another pipeline from now on (a new run's).
    void setReads(std::shared_ptr<Qwen4WeightReads> reads) { reads_ = std::move(reads); }
    const std::shared_ptr<Qwen4WeightReads>& reads() const { return reads_; }

private:
    Qwen4ExpertStore() = default;
    void loadResident(const std::string& unit);
    // landed's check and count of a tile's bytes, its digest checked when `verifiesDigest`.
    void countLanded(const QuantizedTileContainer::Layout& tiles, std::int64_t expert, std::span<const std::byte> bytes,
                     bool verifiesDigest) const;

    std::shared_ptr<Qwen4WeightReads> reads_;
    bool verifiesTileDigests_ = false;
    bool residentStore_ = false;
    std::map<std::string, Qwen4MoE::ExpertStacks> resident_;
    mutable std::atomic<std::uint64_t> expertBytesRead_{0};
};

}  // namespace corvane

// The routed experts of a Qwen4 container, served to the model as stacks over the selected experts:
// pooled (tiles read through an expert tile pool of the store's own, scheduled ahead and stacked
// later) or resident (every tile read, digest-checked and stacked once when the store is made).
// When the container reads uncached, so do the pool's tile reads.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "experts/accounting/DeepSeekV41ExpertReadTimings.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"
#include "experts/tile-pool/DeepSeekV41ExpertTilePool.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/moe/Qwen4MoE.hpp"
#include "qwen4/store/Qwen4UncachedTileReads.hpp"

namespace corvane {

// Where a stack reports its work: the tile requests it made, the nanoseconds it waited for tiles
// and the nanoseconds it spent allocating and copying.
class Qwen4ExpertStackProfile {
public:
    virtual ~Qwen4ExpertStackProfile() = default;
    virtual void addTileRequests(std::int64_t count) = 0;
    virtual void addExpertWait(std::uint64_t nanoseconds) = 0;
    virtual void addExpertCopy(std::uint64_t nanoseconds) = 0;
};

class Qwen4ExpertStore {
public:
    struct Stacked {
        Qwen4MoE::ExpertStacks stacks;
        // Each requested expert id and its row in the stacks.
        std::map<std::int64_t, std::int32_t> rows;
    };

    // A pooled store; its pool reads around the page cache when the container's reads are uncached
    // at this call. Throws Qwen4Error (configuration) for fewer than three slots, the pool's own
    // refusal for fewer than one worker.
    // `read`, when given, replaces the pool's reads of one request (tests script late tiles with it).
    static std::shared_ptr<Qwen4ExpertStore> make(std::shared_ptr<const Qwen4Container> container, std::int64_t slots,
                                                  std::int64_t workers, bool verifiesTileDigests,
                                                  std::shared_ptr<DeepSeekV41ExpertReadTimings> readTimings,
                                                  DeepSeekV41ExpertTilePool::ReadFunction read = nullptr);
    // A resident store: every layer unit's tiles read, digest-checked and stacked now.
    static std::shared_ptr<Qwen4ExpertStore> makeResident(std::shared_ptr<const Qwen4Container> container);
    ~Qwen4ExpertStore();
    Qwen4ExpertStore(const Qwen4ExpertStore&) = delete;
    Qwen4ExpertStore& operator=(const Qwen4ExpertStore&) = delete;

    DeepSeekV41ExpertTilePool::Request tileRequest(const std::string& unit, Qwen4ExpertProjection projection,
                                                   std::int64_t expert) const;
    // Starts background reads of the experts' tiles (gate, up, down; ascending ids); nothing in a
    // resident store.
    void scheduleExpertReads(const std::string& unit, const std::vector<std::int64_t>& experts) const;
    // Starts background reads of the experts' tiles expert by expert in the order given (gate, up,
    // down of each), as far as the pool's slots allow; nothing in a resident store.
    void scheduleChosenExperts(const std::string& unit, const std::vector<std::int64_t>& experts) const;
    // The three projections stacked over `experts` in the order given (a repeated id's row is its
    // last); the profile, when given, receives the stack's requests and times.
    Stacked stack(const std::string& unit, const std::vector<std::int64_t>& experts,
                  Qwen4ExpertStackProfile* profile = nullptr) const;

    // One expert's projection wrapped in place over its pool entry (no copy), read on demand when it
    // is neither resident nor in flight; the entry stays leased while any of the three arrays lives.
    // The profile, when given, receives the request and the wait. Pooled stores only.
    AffineWeights heldExpert(const std::string& unit, Qwen4ExpertProjection projection, std::int64_t expert,
                             Qwen4ExpertStackProfile* profile = nullptr) const;

    std::int64_t residentBytes() const;
    bool isResident() const { return pool_ == nullptr; }
    const std::shared_ptr<DeepSeekV41ExpertTilePool>& pool() const { return pool_; }
    const std::shared_ptr<DeepSeekV4ReadAccounting>& readAccounting() const { return readAccounting_; }
    const std::shared_ptr<DeepSeekV41ExpertReadTimings>& readTimings() const { return readTimings_; }
    // The routes of the pool's uncached tile reads; absent when the pool reads through the cache
    // (and for a resident store).
    std::optional<UncachedRouteCounts> uncachedRoutes() const;
    // Shuts the pool down (also when the store ends).
    void shutdown();

private:
    Qwen4ExpertStore() = default;
    const QuantizedTileContainer::Layout& layout(const std::string& unit, Qwen4ExpertProjection projection) const;
    void scheduleProjections(const std::string& unit, const std::vector<std::int64_t>& experts,
                             const std::vector<Qwen4ExpertProjection>& projections) const;
    AffineWeights stackProjection(const std::string& unit, Qwen4ExpertProjection projection,
                                  const std::vector<std::int64_t>& experts, Qwen4ExpertStackProfile* profile) const;
    void loadResident(const std::string& unit);

    std::shared_ptr<const Qwen4Container> container_;
    std::shared_ptr<DeepSeekV41ExpertTilePool> pool_;
    std::shared_ptr<DeepSeekV4ReadAccounting> readAccounting_;
    std::shared_ptr<DeepSeekV41ExpertReadTimings> readTimings_;
    std::map<std::string, Qwen4MoE::ExpertStacks> resident_;
    std::shared_ptr<Qwen4UncachedTileReads> uncachedReads_;
};

}  // namespace corvane

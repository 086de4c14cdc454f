// The routed experts of a Qwen4 container: streamed (each chosen expert's three tiles read through
// the run's read pipeline, one read per stored tile, handed out as the expert's tiles land and used
// where they landed) or resident (every tile read through the pipeline once, digest-checked and
// copied into stacks when the store is made). Qwen4ExpertTiles hands both out as tiles.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/containers/Qwen4WeightReads.hpp"
#include "qwen4/moe/Qwen4MoE.hpp"

namespace corvane {

// Where a gather reports its work: the tile reads it made and the nanoseconds it waited for them.
class Qwen4ExpertStackProfile {
public:
    virtual ~Qwen4ExpertStackProfile() = default;
    virtual void addTileRequests(std::int64_t count) = 0;
    virtual void addExpertWait(std::uint64_t nanoseconds) = 0;
};

class Qwen4ExpertStore : public std::enable_shared_from_this<Qwen4ExpertStore> {
public:
    // One routed expert's three projections over its landed tiles (the arrays hold the reads).
    struct Expert {
        std::int64_t id = 0;
        std::size_t place = 0;  // its position in the list the gather was made of
        AffineWeights gate;
        AffineWeights up;
        AffineWeights down;
    };

    // The tile reads of a list of experts in flight, handed out expert by expert as each one's
    // three tiles have landed. Dropping it lets the reads not handed out go. It keeps the store.
    class Gather {
    public:
        // The experts whose tiles all landed since the last call, in landing order; waits until
        // there is one. Empty once every expert was handed out. Throws the first failed read's
        // error (a tile digest that does not match, with digests checked, among them).
        std::vector<Expert> next();
        bool done() const { return handedOut_ == experts_.size(); }
        std::size_t size() const { return experts_.size(); }

    private:
        friend class Qwen4ExpertStore;
        Gather(std::shared_ptr<const Qwen4ExpertStore> store, std::string unit, std::vector<std::int64_t> experts,
               std::vector<ReadTicket> tickets, Qwen4ExpertStackProfile* profile);

        std::shared_ptr<const Qwen4ExpertStore> store_;
        std::string unit_;
        std::vector<std::int64_t> experts_;
        ReadCompletions completions_;
        std::vector<int> landed_;  // tiles landed per expert
        std::size_t handedOut_ = 0;
        Qwen4ExpertStackProfile* profile_;
    };

    // A streamed store over the reads; `verifiesTileDigests` checks every tile's SHA-256 as it lands.
    static std::shared_ptr<Qwen4ExpertStore> make(std::shared_ptr<Qwen4WeightReads> reads, bool verifiesTileDigests);
    // A resident store: every layer unit's tiles read, digest-checked and stacked now.
    static std::shared_ptr<Qwen4ExpertStore> makeResident(std::shared_ptr<Qwen4WeightReads> reads);
    Qwen4ExpertStore(const Qwen4ExpertStore&) = delete;
    Qwen4ExpertStore& operator=(const Qwen4ExpertStore&) = delete;

    // Submits the tile reads of the experts (gate, up, down of each, in the order given) at
    // `priority`; the profile, when given, hears the requests and the waits. Streamed stores only
    // (Qwen4Error configuration otherwise); an empty list or an expert outside the layer is refused
    // (operatorInput) with nothing submitted.
    Gather gather(const std::string& unit, const std::vector<std::int64_t>& experts, std::int64_t priority,
                  Qwen4ExpertStackProfile* profile = nullptr) const;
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

    std::shared_ptr<Qwen4WeightReads> reads_;
    bool verifiesTileDigests_ = false;
    bool residentStore_ = false;
    std::map<std::string, Qwen4MoE::ExpertStacks> resident_;
    mutable std::atomic<std::uint64_t> expertBytesRead_{0};
};

}  // namespace corvane

/*
 * Serves expert tiles to the grouped products from either kind of store behind one interface. For
 * a streamed store, calls go through source() to a pipelined backend, which asks Qwen4TileLocator
 * what to read, reports finished reads back to the store through it, and tells Qwen4TileAccount
 * about counts and waits. For a resident store no backend is ever created, and
 * forEachResidentGroup computes pointers into the held stacks. The helpers refer to the priority
 * and profile fields of Qwen4ExpertTiles rather than copying them, so a later setter call reaches
 * a backend that already exists.
 */
#include "qwen4/store/Qwen4ExpertTiles.hpp"

#include <limits>
#include <map>
#include <optional>
#include <string>

#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"

namespace corvane {

namespace {

Qwen4Error tilesArtifactError(std::string message) { return Qwen4Error(Qwen4Error::Artifact{std::move(message)}); }

// A Qwen4 store's streamed tiles as the pipelined source asks for them: one read per expert (its
// key), the tile's codes, scales and biases where the container's layout puts them, each read
// checked by the store as it is used.
class Qwen4TileLocator final : public ExpertTileLocator {
public:
    // The priority is bound by reference to the field of the owning Qwen4ExpertTiles, so that
    // object must outlive any use of the locator.
    Qwen4TileLocator(std::shared_ptr<const Qwen4ExpertStore> store, const std::int64_t& priority)
        : store_(std::move(store)), priority_(priority) {}

    // Asks for the gate layout only and takes a Qwen4Error to mean that the layer has no expert
    // tiles. Other exceptions pass through.
    bool serves(std::int64_t layer) const override {
        try {
            (void)store_->layout(Qwen4Manifest::layerUnit(layer), Qwen4ExpertProjection::gate);
            return true;
        } catch (const Qwen4Error&) {
            return false;
        }
    }

    ExpertTileFormat tileFormat(std::int64_t layer, ExpertProjection projection) const override {
        const std::string unit = Qwen4Manifest::layerUnit(layer);
        const QuantizedTileContainer::Layout& layout = store_->layout(unit, qwen4ExpertProjection(projection));
        // The bias offset is optional in the layout, but the affine format reported below needs
        // biases, so a tile without them is refused before any format is returned.
        if (!layout.biasOffsetInTile) {
            throw tilesArtifactError(unit + "'s " + std::string(rawValue(qwen4ExpertProjection(projection))) +
                                     " tiles have no biases");
        }
        ExpertTileFormat format;
        format.mode = tensor::QuantizationMode::affine;
        format.bits = static_cast<int>(layout.geometry.bits);
        format.groupSize = static_cast<int>(layout.geometry.groupSize);
        // One tile holds all output rows of an expert, hence one tile per expert.
        format.rowsPerTile = layout.geometry.rows;
        format.tilesPerExpert = 1;
        format.inFeatures = layout.geometry.cols;
        format.scaleType = tensor::KernelScalar::bfloat16;
        return format;
    }

    // Makes one read per distinct expert but one place per selection. For {{4, 7}, {7, 2}} there
    // are three reads, for 4, 7 and 2, and the places are 0 for expert 4, 1 and 2 for expert 7,
    // and 3 for expert 2.
    std::vector<TileRead> reads(std::int64_t layer, ExpertProjection projection, const ExpertSelection& selection,
                                ReadPipeline& /*pipeline: the store's own*/) override {
        const std::string unit = Qwen4Manifest::layerUnit(layer);
        const Qwen4ExpertProjection stored = qwen4ExpertProjection(projection);
        const QuantizedTileContainer::Layout& layout = store_->layout(unit, stored);
        // These offsets count from the start of a tile, and a read covers one tile, so the same
        // template fits every expert of the projection.
        const TilePlace inRead{
            0, 0, 0, static_cast<std::size_t>(layout.scaleOffsetInTile),
            layout.biasOffsetInTile ? std::optional<std::size_t>(*layout.biasOffsetInTile) : std::nullopt};
        std::vector<TileRead> reads;
        std::map<std::int64_t, std::size_t> readOf;  // expert -> its read
        std::size_t position = 0;
        for (const std::vector<std::int64_t>& token : selection) {
            for (const std::int64_t expert : token) {
                // reads.size() is the index a new read would get. If the expert is already
                // present, emplace keeps the earlier index and the new value is ignored.
                auto [found, added] = readOf.emplace(expert, reads.size());
                if (added) {
                    // Goes through the store's current reads on each call, so a change made by
                    // setReads is picked up here.
                    const ReadRequest request = store_->reads()->expertTileRequest(unit, stored, expert, priority_);
                    reads.push_back({expert, request.file, request.offset, request.length, {}});
                }
                TilePlace tile = inRead;
                tile.position = position++;
                // The map stores an index rather than a pointer because push_back may move the
                // reads.
                reads[found->second].tiles.push_back(tile);
            }
        }
        return reads;
    }

    void landed(std::int64_t layer, ExpertProjection projection, const TileRead& read,
                const ReadTicket& ticket) override {
        // The key is the expert number that reads() stored, which the store needs to find the
        // right digest.
        store_->landed(Qwen4Manifest::layerUnit(layer), qwen4ExpertProjection(projection), read.key, ticket);
    }

private:
    const std::shared_ptr<const Qwen4ExpertStore> store_;
    const std::int64_t& priority_;
};

// The tile reads and the waits for them, told to the profile the tiles report to at the time.
class Qwen4TileAccount final : public PipelinedTileAccount {
public:
    // Holds a reference to the profile pointer, not a copy of it. A profile set or cleared after
    // the backend was made therefore takes effect at the next report, and null drops the report.
    explicit Qwen4TileAccount(Qwen4ExpertStackProfile* const& profile) : profile_(profile) {}
    void submitted(std::size_t reads) override {
        if (profile_ != nullptr) profile_->addTileRequests(static_cast<std::int64_t>(reads));
    }
    void waited(std::uint64_t nanoseconds) override {
        if (profile_ != nullptr) profile_->addExpertWait(nanoseconds);
    }

private:
    Qwen4ExpertStackProfile* const& profile_;
};

}  // namespace

// A value that is neither w1 nor w3 ends at down, so the function returns on every path.
Qwen4ExpertProjection qwen4ExpertProjection(ExpertProjection projection) {
    switch (projection) {
        case ExpertProjection::w1:
            return Qwen4ExpertProjection::gate;
        case ExpertProjection::w3:
            return Qwen4ExpertProjection::up;
        case ExpertProjection::w2:
            break;
    }
    return Qwen4ExpertProjection::down;
}

Qwen4ExpertTiles::Qwen4ExpertTiles(std::shared_ptr<const Qwen4ExpertStore> store) : store_(std::move(store)) {
    if (!store_) throw Qwen4Error::configuration("expert tiles need a store");
    // Made in the body, after the null check and once priority_ exists to be referred to.
    locator_ = std::make_shared<Qwen4TileLocator>(store_, priority_);
}

// source_ is declared last and so is destroyed first, while the locator, the priority and the
// profile pointer it refers to are still alive.
Qwen4ExpertTiles::~Qwen4ExpertTiles() = default;

// Gives 0 until the first streamed request creates the backend, and at all times for a resident
// store.
std::size_t Qwen4ExpertTiles::pendingReads() const {
    return source_ ? static_cast<std::size_t>(source_->heldTileCount()) : 0;
}

void Qwen4ExpertTiles::dropPending() {
    if (source_) source_->dropAll();
}

// Creates the backend on first use and replaces it when the store's pipeline is a different
// object. Reads held by the old backend belong to the old pipeline, so they cannot be carried
// over.
PipelinedRoutedExpertBackend& Qwen4ExpertTiles::source() {
    const std::shared_ptr<ReadPipeline>& pipeline = store_->reads()->pipeline();
    if (!source_ || source_->pipeline() != pipeline) {
        PipelinedRoutedExpertBackend::Configuration configuration;
        // Every landed read is one group's: what has landed by each wait is computed at once.
        configuration.tilesPerDispatch = std::numeric_limits<std::int32_t>::max();
        configuration.leastGroup = 1;
        // Reads the field at each call, so setPriority affects later reads without a new backend.
        configuration.priority = [this](std::int64_t, ExpertProjection) { return priority_; };
        // Destroys the old backend before the new one is built. Assignment alone would keep both
        // alive during construction.
        source_.reset();
        source_ = std::make_unique<PipelinedRoutedExpertBackend>(pipeline, locator_, std::move(configuration),
                                                                 std::make_shared<Qwen4TileAccount>(profile_));
    }
    return *source_;
}

ExpertTileFormat Qwen4ExpertTiles::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return locator_->tileFormat(layer, projection);
}

// Takes the gate's tile count as the limit for all projections: with 8 experts, 7 passes while 8
// and -1 are refused. The whole list is checked before the caller goes on.
void Qwen4ExpertTiles::checkExperts(std::int64_t layer, const std::vector<std::int64_t>& experts) const {
    const std::string unit = Qwen4Manifest::layerUnit(layer);
    const std::int64_t count = store_->layout(unit, Qwen4ExpertProjection::gate).tileCount;
    for (const std::int64_t expert : experts) {
        if (expert < 0 || expert >= count) {
            throw Qwen4Error(Qwen4Error::OperatorInput{"expert " + std::to_string(expert) + " is outside 0..<" +
                                                       std::to_string(count)});
        }
    }
}

void Qwen4ExpertTiles::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& projections,
                                     const std::vector<std::int64_t>& experts) {
    // Comes before the early return, so a bad expert is refused by a resident store too, and a
    // layer without tiles throws even when the list is empty.
    checkExperts(layer, experts);
    if (store_->isResident() || experts.empty()) return;
    source().prefetchTiles(layer, projections, experts);
}

// Does no range check of its own: the pointers are right only for experts that checkExperts has
// accepted.
void Qwen4ExpertTiles::forEachResidentGroup(std::int64_t layer, ExpertProjection projection,
                                            const std::vector<std::int64_t>& experts,
                                            const std::function<void(std::span<const LandedTile>)>& compute) const {
    const Qwen4MoE::ExpertStacks& stacks = store_->residentStacks(Qwen4Manifest::layerUnit(layer));
    const AffineWeights& weights = projection == ExpertProjection::w1   ? stacks.gate
                                   : projection == ExpertProjection::w3 ? stacks.up
                                                                        : stacks.down;
    const auto* codes = weights.packed().data<std::uint32_t>();
    const auto* scales = weights.scales().data<std::uint8_t>();
    const auto* biases = weights.biases().data<std::uint8_t>();
    // Divides the whole stack by its expert count, with a floor of one to avoid division by zero.
    // If 8 experts share 8,192 code words, each has 1,024 and expert 3 starts at word 3,072. Codes
    // are counted in 32-bit words, scales and biases in bytes, to match the pointer types above.
    const auto codeWords = static_cast<std::size_t>(weights.packed().size()) /
                           static_cast<std::size_t>(std::max<std::int64_t>(1, weights.experts().value_or(1)));
    const auto scaleBytes = static_cast<std::size_t>(weights.scales().nbytes()) /
                            static_cast<std::size_t>(std::max<std::int64_t>(1, weights.experts().value_or(1)));
    std::vector<LandedTile> group;
    group.reserve(experts.size());
    for (std::size_t place = 0; place < experts.size(); ++place) {
        const auto e = static_cast<std::size_t>(experts[place]);
        // place is the index in the caller's list, so a repeated expert gets one entry per
        // mention, all pointing at the same weights.
        group.push_back({place, 0, codes + e * codeWords, scales + e * scaleBytes, biases + e * scaleBytes});
    }
    // Everything is already in memory, so compute runs once with the full list. The span refers to
    // a local vector and must not be kept after the call.
    compute(group);
}

void Qwen4ExpertTiles::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                          const std::vector<std::int64_t>& experts,
                                          const std::function<void(std::span<const LandedTile>)>& compute) {
    // With no experts, compute is not called at all, and the layer is not looked up.
    if (experts.empty()) return;
    checkExperts(layer, experts);
    if (store_->isResident()) {
        forEachResidentGroup(layer, projection, experts, compute);
        return;
    }
    try {
        source().forEachLandedGroup(layer, projection, experts, compute);
    } catch (...) {
        // Catches everything, including what compute throws. The drop covers reads prefetched for
        // other layers and projections as well, and the original exception is then passed on.
        dropPending();
        throw;
    }
}

}  // namespace corvane

#include "deepseek-v41/experts/DeepSeekV41StreamedExpertSource.hpp"

#include <limits>
#include <utility>

#include "experts/accounting/DeepSeekV4PhaseAccounting.hpp"
#include "experts/accounting/DeepSeekV4ReadAccounting.hpp"

namespace corvane {

namespace {

using Source = DeepSeekV41StreamedExpertSource;
using Phase = DeepSeekV4PhaseAccounting::Phase;

// The block's account: each wait for landed reads is expert I/O wait, each landed read used an
// expert read of its length.
class V41TileAccount final : public PipelinedTileAccount {
public:
    V41TileAccount(std::shared_ptr<DeepSeekV4PhaseAccounting> phases, std::shared_ptr<DeepSeekV4ReadAccounting> reads)
        : phases_(std::move(phases)), reads_(std::move(reads)) {}
    void waited(std::uint64_t nanoseconds) override {
        if (phases_) phases_->add(Phase::expertIOWait, nanoseconds);
    }
    void readUsed(const ReadTicket& ticket) override {
        if (reads_) reads_->recordExpertRead(ticket.request().length);
    }

private:
    const std::shared_ptr<DeepSeekV4PhaseAccounting> phases_;
    const std::shared_ptr<DeepSeekV4ReadAccounting> reads_;
};

const std::vector<ExpertProjection> everyProjection{ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};

}  // namespace

Source::DeepSeekV41StreamedExpertSource(std::shared_ptr<DeepSeekV41BlockArtifact> block, Options options,
                                        std::int64_t layer)
    : block_(std::move(block)), layer_(layer), phaseAccounting_(options.phaseAccounting) {
    locator_ = std::make_shared<DeepSeekV41TileLocator>(
        block_, layer, std::move(static_cast<DeepSeekV41TileLocator::Options&>(options)));
    priority_ = options.priority;
    account_ = std::make_shared<V41TileAccount>(options.phaseAccounting, std::move(options.readAccounting));
}

PipelinedRoutedExpertBackend& Source::backend() {
    // Made at the first use: the block's reads (a pipeline of its own when the block was opened
    // alone) are not asked for before then.
    if (!backend_) {
        PipelinedRoutedExpertBackend::Configuration reading;
        // Every tile that landed goes to the next products, whatever else is still at the device.
        reading.tilesPerDispatch = std::numeric_limits<std::int64_t>::max();
        reading.leastGroup = 1;
        reading.priority = [priority = priority_](std::int64_t, ExpertProjection) { return priority; };
        backend_ =
            std::make_unique<PipelinedRoutedExpertBackend>(block_->reads()->pipeline(), locator_, reading, account_);
    }
    return *backend_;
}

ExpertTileFormat Source::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    return locator_->tileFormat(layer, projection);
}

void Source::prefetchTiles(std::int64_t layer, const std::vector<ExpertProjection>& /*projections*/,
                           const Experts& experts) {
    // An expert's three projections are read together.
    if (!experts.empty()) backend().prefetch(layer, everyProjection, {experts});
}

void Source::readAhead(std::int64_t layer, const Experts& experts) {
    if (!experts.empty()) backend().readAhead(layer, everyProjection, {experts});
}

void Source::forEachLandedGroup(std::int64_t layer, ExpertProjection projection, const Experts& experts,
                                const std::function<void(std::span<const LandedTile>)>& compute) {
    backend().forEachLandedGroup(layer, projection, experts, compute);
}

DeepSeekV41RoutedExpertSource::Runs Source::expertMajorRuns(const RoutedSets& routedSets, std::int64_t width) {
    const auto tileOf = [this](std::int64_t expert) { return block_->tileAndHalf(expert).first; };
    if (phaseAccounting_) {
        for (const Experts& set : routedSets) {
            phaseAccounting_->recordRoutedSet(DeepSeekV41ExpertStaging::tileCollisions(set, tileOf));
        }
    }
    Experts joined;
    for (const Experts& set : routedSets) joined.insert(joined.end(), set.begin(), set.end());
    return DeepSeekV41ExpertStaging::expertMajorRuns(
        joined, width, [this](std::int64_t expert) { return block_->tileAndHalf(expert); });
}

}  // namespace corvane

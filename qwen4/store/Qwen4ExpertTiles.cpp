#include "qwen4/store/Qwen4ExpertTiles.hpp"

#include <string>

#include "experts/step/LandedReadGroups.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"

namespace corvane {

namespace {

Qwen4Error tilesArtifactError(std::string message) { return Qwen4Error(Qwen4Error::Artifact{std::move(message)}); }

}  // namespace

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
}

Qwen4ExpertTiles::~Qwen4ExpertTiles() = default;

std::size_t Qwen4ExpertTiles::pendingReads() const {
    std::size_t count = 0;
    for (const auto& entry : pending_) count += entry.second.size();
    return count;
}

ExpertTileFormat Qwen4ExpertTiles::tileFormat(std::int64_t layer, ExpertProjection projection) const {
    const std::string unit = Qwen4Manifest::layerUnit(layer);
    const QuantizedTileContainer::Layout& layout = store_->layout(unit, qwen4ExpertProjection(projection));
    if (!layout.biasOffsetInTile) {
        throw tilesArtifactError(unit + "'s " + std::string(rawValue(qwen4ExpertProjection(projection))) +
                                 " tiles have no biases");
    }
    ExpertTileFormat format;
    format.mode = tensor::QuantizationMode::affine;
    format.bits = static_cast<int>(layout.geometry.bits);
    format.groupSize = static_cast<int>(layout.geometry.groupSize);
    format.rowsPerTile = layout.geometry.rows;
    format.tilesPerExpert = 1;
    format.inFeatures = layout.geometry.cols;
    format.scaleType = tensor::KernelScalar::bfloat16;
    return format;
}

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
    checkExperts(layer, experts);
    if (store_->isResident()) return;
    const std::string unit = Qwen4Manifest::layerUnit(layer);
    // w1 and w3 of every expert are needed before any w2: their reads go first.
    std::vector<ExpertProjection> order;
    for (const ExpertProjection first : {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}) {
        for (const ExpertProjection listed : projections) {
            if (listed == first) {
                order.push_back(first);
                break;
            }
        }
    }
    std::vector<ReadRequest> requests;
    std::vector<std::pair<Key, std::int64_t>> places;
    for (const ExpertProjection projection : order) {
        (void)store_->layout(unit, qwen4ExpertProjection(projection));
        auto& held = pending_[{layer, projection}];
        for (const std::int64_t expert : experts) {
            if (held.count(expert) != 0) continue;
            requests.push_back(
                store_->reads()->expertTileRequest(unit, qwen4ExpertProjection(projection), expert, priority_));
            places.push_back({{layer, projection}, expert});
        }
    }
    if (requests.empty()) return;
    std::vector<ReadTicket> tickets = store_->reads()->pipeline()->submit(requests);
    if (profile_) profile_->addTileRequests(static_cast<std::int64_t>(requests.size()));
    for (std::size_t i = 0; i < tickets.size(); ++i) {
        pending_[places[i].first].emplace(places[i].second, std::move(tickets[i]));
    }
}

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
    const auto codeWords = static_cast<std::size_t>(weights.packed().size()) /
                           static_cast<std::size_t>(std::max<std::int64_t>(1, weights.experts().value_or(1)));
    const auto scaleBytes = static_cast<std::size_t>(weights.scales().nbytes()) /
                            static_cast<std::size_t>(std::max<std::int64_t>(1, weights.experts().value_or(1)));
    std::vector<LandedTile> group;
    group.reserve(experts.size());
    for (std::size_t place = 0; place < experts.size(); ++place) {
        const auto e = static_cast<std::size_t>(experts[place]);
        group.push_back({place, 0, codes + e * codeWords, scales + e * scaleBytes, biases + e * scaleBytes});
    }
    compute(group);
}

void Qwen4ExpertTiles::forEachLandedGroup(std::int64_t layer, ExpertProjection projection,
                                          const std::vector<std::int64_t>& experts,
                                          const std::function<void(std::span<const LandedTile>)>& compute) {
    if (experts.empty()) return;
    checkExperts(layer, experts);
    if (store_->isResident()) {
        forEachResidentGroup(layer, projection, experts, compute);
        return;
    }
    try {
        prefetchTiles(layer, {projection}, experts);
        const std::string unit = Qwen4Manifest::layerUnit(layer);
        const Qwen4ExpertProjection stored = qwen4ExpertProjection(projection);
        const QuantizedTileContainer::Layout& layout = store_->layout(unit, stored);
        auto& held = pending_[{layer, projection}];
        std::vector<ReadTicket> tickets;
        tickets.reserve(experts.size());
        for (const std::int64_t expert : experts) {
            const auto found = held.find(expert);
            tickets.push_back(std::move(found->second));
            held.erase(found);
        }
        ReadCompletions completions(std::move(tickets));
        forEachLandedReadGroup(
            *store_->reads()->pipeline(), completions, 1,
            [this](std::uint64_t waited) {
                if (profile_) profile_->addExpertWait(waited);
            },
            [&](std::span<const std::size_t> landed) {
                group_.clear();
                for (const std::size_t place : landed) {
                    const ReadTicket& ticket = completions.ticket(place);
                    store_->landed(unit, stored, experts[place], ticket);
                    auto* bytes = reinterpret_cast<const std::uint8_t*>(ticket.bytes().data());
                    group_.push_back({place, 0, reinterpret_cast<const std::uint32_t*>(bytes),
                                      bytes + layout.scaleOffsetInTile, bytes + *layout.biasOffsetInTile});
                }
                compute(group_);
                group_.clear();
            },
            "the expert products failed");
    } catch (...) {
        group_.clear();
        pending_.clear();
        throw;
    }
}

}  // namespace corvane

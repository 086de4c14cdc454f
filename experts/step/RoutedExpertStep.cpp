#include "experts/step/RoutedExpertStep.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "tensor/parallel/ParallelBurst.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace corvane {

namespace {

// Values per task of the element-wise passes: large enough that handing one over costs little.
constexpr std::size_t routedStepGrain = std::size_t{1} << 15;

}  // namespace

float* RoutedExpertStep::Scratch::reserve(std::size_t count) {
    return values.reserve(count, MappedFloats::Pages::hugeWhereLarge);
}

float RoutedExpertStep::fixedOrderSum(const float* values, std::size_t count, std::size_t stride) {
    float partial[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) partial[j] += values[(i + j) * stride];
    }
    for (; i < count; ++i) partial[0] += values[i * stride];
    const float left = (partial[0] + partial[1]) + (partial[2] + partial[3]);
    const float right = (partial[4] + partial[5]) + (partial[6] + partial[7]);
    const float tree = left + right;
    return 0.0f + tree;
}

void RoutedExpertStep::keepPreparedRows(std::size_t bytes) {
    preparedRowLimit_ = bytes;
    if (bytes == 0) products_.releaseScratch();
}

void RoutedExpertStep::route(const std::vector<std::vector<std::int64_t>>& selection) {
    tokens_ = static_cast<std::int64_t>(selection.size());
    choices_ = selection.empty() ? 0 : static_cast<std::int64_t>(selection.front().size());
    experts_.clear();
    expertOfPlace_.clear();
    std::map<std::int64_t, std::size_t> position;
    for (std::size_t t = 0; t < selection.size(); ++t) {
        if (static_cast<std::int64_t>(selection[t].size()) != choices_) {
            throw std::invalid_argument("token " + std::to_string(t) + " selects " +
                                        std::to_string(selection[t].size()) +
                                        " experts where the first token selects " + std::to_string(choices_));
        }
        for (const std::int64_t expert : selection[t]) {
            const auto [found, inserted] = position.try_emplace(expert, experts_.size());
            if (inserted) experts_.push_back(expert);
            expertOfPlace_.push_back(found->second);
        }
    }
}

void RoutedExpertStep::prefetch(RoutedExpertTiles& tiles, std::int64_t layer) const {
    if (experts_.empty()) return;
    tiles.prefetchTiles(layer, {ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2}, experts_);
}

void RoutedExpertStep::run(RoutedExpertTiles& tiles, std::int64_t layer, const float* input, const float* weights,
                           float* output, const Activation& activation, const Intermediates& keep) {
    // The groups' kernel calls follow each other as the tiles land: the pool's idle threads keep
    // polling for the next call instead of parking after each.
    const tensor::detail::ParallelBurst burst;
    // The three projections' products reuse one prepared-rows block, given back when the block of
    // tokens is done, however it ends, unless it fits in what the caller keeps from block to block.
    struct PreparedRowsRelease {
        GroupedExpertProducts& products;
        const std::size_t limit;
        ~PreparedRowsRelease() {
            if (products.preparedRowBytes() > limit) products.releaseScratch();
        }
    } const release{products_, preparedRowLimit_};
    const ExpertTileFormat w1 = tiles.tileFormat(layer, ExpertProjection::w1);
    const ExpertTileFormat w3 = tiles.tileFormat(layer, ExpertProjection::w3);
    const ExpertTileFormat w2 = tiles.tileFormat(layer, ExpertProjection::w2);
    const std::int64_t inner = w1.outFeaturesPerExpert();
    const std::int64_t width = w2.outFeaturesPerExpert();
    if (w3.inFeatures != w1.inFeatures || w3.outFeaturesPerExpert() != inner || w2.inFeatures != inner) {
        throw std::invalid_argument("layer " + std::to_string(layer) +
                                    "'s expert projections do not chain: w1 and w3 give " + std::to_string(inner) +
                                    " and " + std::to_string(w3.outFeaturesPerExpert()) + " values, w2 takes " +
                                    std::to_string(w2.inFeatures));
    }
    const auto places = static_cast<std::size_t>(tokens_ * choices_);
    const auto innerSize = static_cast<std::size_t>(inner);
    const auto widthSize = static_cast<std::size_t>(width);
    const auto innerValues = checkedMultiply(places, innerSize);
    const auto downValues = checkedMultiply(places, widthSize);
    if (!innerValues || !downValues) throw std::bad_alloc();
    if (places == 0) {
        std::fill(output, output + static_cast<std::size_t>(tokens_) * widthSize, 0.0f);
        return;
    }
    const auto into = [](float* kept, Scratch& scratch, std::size_t count) {
        return kept != nullptr ? kept : scratch.reserve(count);
    };
    float* gate = into(keep.gate, gate_, *innerValues);
    float* up = into(keep.up, up_, *innerValues);
    // The gate rows are read by nothing after the activation unless they are kept.
    float* activated = keep.activation != nullptr ? keep.activation
                       : keep.gate != nullptr     ? activation_.reserve(*innerValues)
                                                  : gate;
    float* down = into(keep.down, down_, *downValues);

    const auto projectInputs = [&](ExpertProjection projection, const ExpertTileFormat& format, float* out) {
        uses_.clear();
        for (std::size_t p = 0; p < places; ++p) {
            uses_.push_back({expertOfPlace_[p], static_cast<std::int32_t>(p / static_cast<std::size_t>(choices_)),
                             out + p * innerSize});
        }
        products_.run(tiles, layer, projection, experts_, format, input, static_cast<std::int32_t>(tokens_), uses_);
    };
    projectInputs(ExpertProjection::w1, w1, gate);
    projectInputs(ExpertProjection::w3, w3, up);
    // Each task's stretch of values cut at the places' rows.
    tensor::parallel_for(*innerValues, routedStepGrain, [&](std::size_t begin, std::size_t end) {
        while (begin < end) {
            const std::size_t place = begin / innerSize;
            const std::size_t stop = std::min(end, (place + 1) * innerSize);
            activation(place, gate + begin, up + begin, activated + begin, stop - begin);
            begin = stop;
        }
    });
    uses_.clear();
    for (std::size_t p = 0; p < places; ++p) {
        uses_.push_back({expertOfPlace_[p], static_cast<std::int32_t>(p), down + p * widthSize});
    }
    products_.run(tiles, layer, ExpertProjection::w2, experts_, w2, activated, static_cast<std::int32_t>(places),
                  uses_);

    // Products with the weights first (each rounded on its own), then the sums over the choices.
    // Into the down rows themselves unless they are kept; none where the rows are weighted already.
    const auto k = static_cast<std::size_t>(choices_);
    float* weighted = weights == nullptr ? down : keep.down != nullptr ? weighted_.reserve(*downValues) : down;
    if (weights != nullptr) {
        tensor::parallel_for(places, std::max<std::size_t>(1, routedStepGrain / widthSize),
                             [&](std::size_t begin, std::size_t end) {
                                 for (std::size_t p = begin; p < end; ++p) {
                                     const float weight = weights[p];
                                     const float* row = down + p * widthSize;
                                     float* product = weighted + p * widthSize;
                                     for (std::size_t j = 0; j < widthSize; ++j) product[j] = row[j] * weight;
                                 }
                             });
    }
    tensor::parallel_for(static_cast<std::size_t>(tokens_) * widthSize, std::max<std::size_t>(1, routedStepGrain / k),
                         [&](std::size_t begin, std::size_t end) {
                             for (std::size_t i = begin; i < end; ++i) {
                                 const std::size_t t = i / widthSize;
                                 const std::size_t j = i % widthSize;
                                 output[i] = fixedOrderSum(weighted + t * k * widthSize + j, k, widthSize);
                             }
                         });
}

}  // namespace corvane

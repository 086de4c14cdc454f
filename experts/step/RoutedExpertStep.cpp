/*
 * Turns a token-by-token choice of experts into summed expert outputs. route() reduces the
 * selection to distinct experts and an index from place to expert, and run() or runInRuns() then
 * passes the work to compute(). There takeRuns() divides experts and places into runs, and each
 * run goes through w1 and w3, the activation, and w2. Finishing, weighting and summing wait for
 * the last run. The routing must be taken before a computation, and the tables and scratch are
 * members reused from call to call.
 */
#include "experts/step/RoutedExpertStep.hpp"

#include <algorithm>
#include <map>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/numbers/CheckedMath.hpp"
#include "tensor/kernels/ReductionOrder.hpp"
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

// A limit above zero is applied when the next compute() ends, where it is compared with the bytes
// then held; only zero frees them at once.
void RoutedExpertStep::keepPreparedRows(std::size_t bytes) {
    preparedRowLimit_ = bytes;
    if (bytes == 0) products_.releaseScratch();
}

// Flattens the selection into places. For {{7, 3}, {3, 9}} experts_ becomes {7, 3, 9} and
// expertOfPlace_ {0, 1, 1, 2}: token 1's first choice is place 2, which points at index 1, expert
// 3.
void RoutedExpertStep::route(const std::vector<std::vector<std::int64_t>>& selection) {
    tokens_ = static_cast<std::int64_t>(selection.size());
    choices_ = selection.empty() ? 0 : static_cast<std::int64_t>(selection.front().size());
    experts_.clear();
    expertOfPlace_.clear();
    std::map<std::int64_t, std::size_t> position;
    for (std::size_t t = 0; t < selection.size(); ++t) {
        // Rows of equal length are what let compute() find a place's token as place / choices_.
        if (static_cast<std::int64_t>(selection[t].size()) != choices_) {
            throw std::invalid_argument("token " + std::to_string(t) + " selects " +
                                        std::to_string(selection[t].size()) +
                                        " experts where the first token selects " + std::to_string(choices_));
        }
        for (const std::int64_t expert : selection[t]) {
            // The index offered is the size before the push, so it is where push_back then puts a
            // new expert; a repeated expert keeps the index of its first use.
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
                           float* output, const Activation& activation, const Intermediates& keep,
                           const DownRowsFinish& finishDown) {
    // For a null run list compute() starts no reads ahead of its products, so a caller who wants
    // them queued early calls prefetch() first.
    compute(tiles, layer, nullptr, false, input, weights, output, activation, keep, finishDown);
}

void RoutedExpertStep::runInRuns(RoutedExpertTiles& tiles, std::int64_t layer,
                                 const std::vector<std::vector<std::int64_t>>& runs, bool readAllFirst,
                                 const float* input, const float* weights, float* output, const Activation& activation,
                                 const Intermediates& keep, const DownRowsFinish& finishDown) {
    // Each run writes its gate, up and activation rows from row 0 on, so a later run would
    // overwrite what an earlier one left; down rows go to their own place's offset and stay.
    if (keep.gate != nullptr || keep.up != nullptr || keep.activation != nullptr) {
        throw std::invalid_argument("a block computed in runs of experts keeps only its down rows");
    }
    compute(tiles, layer, &runs, readAllFirst, input, weights, output, activation, keep, finishDown);
}

// Checks that the runs divide up the routing's experts while filling the tables compute() reads.
// With experts_ {7, 3, 9}, expertOfPlace_ {0, 1, 1, 2} and runs {{9}, {7, 3}}, runOfExpert_
// becomes {1, 1, 0}, indexInRun_ {0, 1, 0} and rowsOfRun_ {{3}, {0, 1, 2}}.
void RoutedExpertStep::takeRuns(const std::vector<std::vector<std::int64_t>>* runs) {
    const std::size_t count = runs == nullptr ? 1 : runs->size();
    // Cleared rather than made anew, so that a token's call reuses what the last one reserved.
    runExperts_.resize(count);
    for (auto& run : runExperts_) run.clear();
    // The value count is one past the last run's index, so it marks an expert that no run has
    // claimed yet; the check for repeats relies on it.
    runOfExpert_.assign(experts_.size(), count);
    indexInRun_.assign(experts_.size(), 0);
    if (runs == nullptr) {
        runExperts_.front().assign(experts_.begin(), experts_.end());
        for (std::size_t e = 0; e < experts_.size(); ++e) {
            runOfExpert_[e] = 0;
            indexInRun_[e] = e;
        }
    } else {
        std::map<std::int64_t, std::size_t> position;
        for (std::size_t e = 0; e < experts_.size(); ++e) position.emplace(experts_[e], e);
        std::size_t named = 0;
        for (std::size_t r = 0; r < count; ++r) {
            for (const std::int64_t expert : (*runs)[r]) {
                const auto found = position.find(expert);
                if (found == position.end() || runOfExpert_[found->second] != count) {
                    throw std::invalid_argument(
                        "the runs name expert " + std::to_string(expert) +
                        (found == position.end() ? ", which the routing did not choose" : " twice"));
                }
                runOfExpert_[found->second] = r;
                indexInRun_[found->second] = runExperts_[r].size();
                runExperts_[r].push_back(expert);
                ++named;
            }
        }
        // Unknown and repeated experts have thrown by now, so equal counts mean that each expert
        // was named exactly once.
        if (named != experts_.size()) {
            throw std::invalid_argument("the runs name " + std::to_string(named) + " experts for the routing's " +
                                        std::to_string(experts_.size()) + " distinct ones");
        }
    }
    // Each run's rows: the places whose expert it holds, in place order.
    rowsOfRun_.resize(count);
    for (auto& rows : rowsOfRun_) rows.clear();
    for (std::size_t p = 0; p < expertOfPlace_.size(); ++p) rowsOfRun_[runOfExpert_[expertOfPlace_[p]]].push_back(p);
}

// Two ways of indexing meet here: within a run, gate, up and activation rows are packed by the
// row's number i, while down rows lie at their place rows[i] in the whole block.
void RoutedExpertStep::compute(RoutedExpertTiles& tiles, std::int64_t layer,
                               const std::vector<std::vector<std::int64_t>>* runs, bool readAllFirst,
                               const float* input, const float* weights, float* output, const Activation& activation,
                               const Intermediates& keep, const DownRowsFinish& finishDown) {
    if (output == nullptr && keep.down == nullptr) {
        throw std::invalid_argument("a routed step with no output must keep its down rows");
    }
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
    // Buffer sizes and row offsets below come from inner and width alone, so projections of other
    // sizes would step outside their rows.
    if (w3.inFeatures != w1.inFeatures || w3.outFeaturesPerExpert() != inner || w2.inFeatures != inner) {
        throw std::invalid_argument("layer " + std::to_string(layer) +
                                    "'s expert projections do not chain: w1 and w3 give " + std::to_string(inner) +
                                    " and " + std::to_string(w3.outFeaturesPerExpert()) + " values, w2 takes " +
                                    std::to_string(w2.inFeatures));
    }
    takeRuns(runs);
    const auto places = static_cast<std::size_t>(tokens_ * choices_);
    const auto innerSize = static_cast<std::size_t>(inner);
    const auto widthSize = static_cast<std::size_t>(width);
    std::size_t widest = 0;
    // Only one run's inner rows are held at a time, so the run with the most rows sets their size:
    // 4 places split 1 and 3 with an inner width of 8 need 24 values, not 32.
    for (const auto& rows : rowsOfRun_) widest = std::max(widest, rows.size());
    const auto innerValues = checkedMultiply(widest, innerSize);
    const auto downValues = checkedMultiply(places, widthSize);
    if (!innerValues || !downValues) throw std::bad_alloc();
    // Tokens without choices get rows of zeros, and neither the activation nor finishDown is
    // called. Past this point choices_ is not zero, which the divisions by k depend on.
    if (places == 0) {
        if (output != nullptr) std::fill(output, output + static_cast<std::size_t>(tokens_) * widthSize, 0.0f);
        return;
    }
    const auto into = [](float* kept, Scratch& scratch, std::size_t count) {
        return kept != nullptr ? kept : scratch.reserve(count);
    };
    // The rows of one run at a time (of every place when the block is one run, in place order).
    float* gate = into(keep.gate, gate_, *innerValues);
    float* up = into(keep.up, up_, *innerValues);
    // The gate rows are read by nothing after the activation unless they are kept.
    float* activated = keep.activation != nullptr ? keep.activation
                       : keep.gate != nullptr     ? activation_.reserve(*innerValues)
                                                  : gate;
    // Sized for every place, since one token's choices may fall in different runs and are summed
    // only after all of them.
    float* down = into(keep.down, down_, *downValues);

    static const std::vector<ExpertProjection> all{ExpertProjection::w1, ExpertProjection::w3, ExpertProjection::w2};
    if (runs != nullptr && readAllFirst) {
        for (const auto& run : runExperts_) tiles.prefetchTiles(layer, all, run);
    } else if (runs != nullptr) {
        // There is a first run here: places is not zero, so takeRuns() has matched at least one
        // expert to a run.
        tiles.prefetchTiles(layer, all, runExperts_.front());
    }
    const auto k = static_cast<std::size_t>(choices_);
    for (std::size_t r = 0; r < runExperts_.size(); ++r) {
        // The next run's reads queue behind this run's, so the pipeline starts them as soon as
        // there is room.
        if (runs != nullptr && !readAllFirst && r + 1 < runExperts_.size()) {
            tiles.prefetchTiles(layer, all, runExperts_[r + 1]);
        }
        const std::vector<std::size_t>& rows = rowsOfRun_[r];
        // takeRuns() accepts a run that lists no experts, and such a run has no rows to compute.
        if (rows.empty()) continue;
        // Projects input rows through w1 or w3 with one use per row: the expert's index within
        // this run, the token whose input is read, and the destination. With k = 2, place 5 reads
        // token 2's row, and experts chosen by the same token read the same input row.
        const auto projectInputs = [&](ExpertProjection projection, const ExpertTileFormat& format, float* out) {
            uses_.clear();
            for (std::size_t i = 0; i < rows.size(); ++i) {
                uses_.push_back({indexInRun_[expertOfPlace_[rows[i]]], static_cast<std::int32_t>(rows[i] / k),
                                 out + i * innerSize});
            }
            products_.run(tiles, layer, projection, runExperts_[r], format, input, static_cast<std::int32_t>(tokens_),
                          uses_);
        };
        projectInputs(ExpertProjection::w1, w1, gate);
        projectInputs(ExpertProjection::w3, w3, up);
        // Whole rows per task, about a grain of values each.
        tensor::parallel_for(rows.size(), std::max<std::size_t>(1, routedStepGrain / innerSize),
                             [&](std::size_t begin, std::size_t end) {
                                 const std::size_t at = begin * innerSize;
                                 // The places and the three pointers all advance by the same
                                 // begin, so a task's row i still belongs to its places[i].
                                 activation({std::span<const std::size_t>(rows).subspan(begin, end - begin), innerSize,
                                             gate + at, up + at, activated + at});
                             });
        // w2 reads the run's packed activations, so the input row is i rather than a token, and
        // the result goes to the row's place in the block.
        uses_.clear();
        for (std::size_t i = 0; i < rows.size(); ++i) {
            uses_.push_back(
                {indexInRun_[expertOfPlace_[rows[i]]], static_cast<std::int32_t>(i), down + rows[i] * widthSize});
        }
        products_.run(tiles, layer, ExpertProjection::w2, runExperts_[r], w2, activated,
                      static_cast<std::int32_t>(rows.size()), uses_);
    }
    // Runs before the weighting below, so both the kept rows and the sums see the finished values.
    if (finishDown) {
        // The list only grows: its first entries are 0, 1, 2, ... for a smaller block too, so it
        // is refilled only when a larger block comes.
        if (everyPlace_.size() < places) {
            everyPlace_.resize(places);
            for (std::size_t p = 0; p < places; ++p) everyPlace_[p] = p;
        }
        tensor::parallel_for(places, std::max<std::size_t>(1, routedStepGrain / widthSize),
                             [&](std::size_t begin, std::size_t end) {
                                 finishDown({std::span<const std::size_t>(everyPlace_).subspan(begin, end - begin),
                                             widthSize, down + begin * widthSize});
                             });
    }
    if (output == nullptr) return;

    // Products with the weights first (each rounded on its own), then the sums over the choices.
    // Into the down rows themselves unless they are kept; none where the rows are weighted already.
    float* weighted = weights == nullptr ? down : keep.down != nullptr ? weighted_.reserve(*downValues) : down;
    if (weights != nullptr) {
        tensor::parallel_for(places, std::max<std::size_t>(1, routedStepGrain / widthSize),
                             [&](std::size_t begin, std::size_t end) {
                                 for (std::size_t p = begin; p < end; ++p) {
                                     const float weight = weights[p];
                                     const float* row = down + p * widthSize;
                                     float* product = weighted + p * widthSize;
                                     // row and product may be the same memory; each value is read
                                     // before it is overwritten and no other value depends on it.
                                     for (std::size_t j = 0; j < widthSize; ++j) product[j] = row[j] * weight;
                                 }
                             });
    }
    // Tasks are cut by output value rather than by token, so even a single token's row can be
    // shared among threads. Each value costs k additions or so, hence the grain divided by k.
    tensor::parallel_for(static_cast<std::size_t>(tokens_) * widthSize, std::max<std::size_t>(1, routedStepGrain / k),
                         [&](std::size_t begin, std::size_t end) {
                             for (std::size_t i = begin; i < end; ++i) {
                                 const std::size_t t = i / widthSize;
                                 const std::size_t j = i % widthSize;
                                 // Adds k values that lie widthSize apart, one per choice. With k
                                 // = 2 and widthSize = 4, i = 6 is token 1, column 2, and sums
                                 // weighted[10] and weighted[14].
                                 output[i] =
                                     tensor::kernels::reductionOrderSum(weighted + t * k * widthSize + j, k, widthSize);
                             }
                         });
}

}  // namespace corvane

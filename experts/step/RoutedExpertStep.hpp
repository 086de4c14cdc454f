// The routed half of a mixture-of-experts block for one token or a prompt's block of tokens,
// computed from expert tiles in place: for every token and each expert routing chose for it,
// gate = w1·x and up = w3·x, the family's activation of the two, down = w2·activation (which the
// family may round or weight in place); then per token the sum over its choices of down times the
// routing weight (or of down itself, where the family weighted it). A prompt's block may run in
// runs of experts, each run's reads started behind the last one's. Each projection runs as grouped products over the tiles as
// they land (GroupedExpertProducts), an expert's products over every row routed to it; the sum is
// summed in one fixed order whatever the landing order. Scratch is kept between calls (a step made
// for one block gives it back when it goes). Use from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "experts/step/ExpertTiles.hpp"
#include "experts/step/GroupedExpertProducts.hpp"

namespace corvane {

// Where a routed step's intermediates go when the caller keeps them: each [tokens x k, width]
// float32 in place order (token-major, choices in selection order); null keeps one in scratch.
struct RoutedExpertIntermediates {
    float* gate = nullptr;
    float* up = nullptr;
    float* activation = nullptr;
    float* down = nullptr;
};

class RoutedExpertStep {
public:
    // Whole rows of a block's gate and up values (row i of `width` values at gate + i width) and
    // where their activations go; row i is place places[i] (token t's choice j is place t k + j),
    // so that a family may weight or round each choice's row. out may be gate (each out[i] is
    // written after gate[i] and up[i] are read).
    struct ActivationRows {
        std::span<const std::size_t> places;
        std::size_t width = 0;
        const float* gate = nullptr;
        const float* up = nullptr;
        float* out = nullptr;
        std::size_t values() const { return places.size() * width; }
    };
    // out = activation(gate, up) over the rows; called from the pool's threads on disjoint rows.
    using Activation = std::function<void(const ActivationRows& rows)>;
    // Whole down rows of a block as w2's products left them (row i of `width` values at
    // values + i width is place places[i]), which a family rounds or weights in place before they
    // are kept or summed; called from the pool's threads on disjoint rows once every run is done.
    struct DownRows {
        std::span<const std::size_t> places;
        std::size_t width = 0;
        float* values = nullptr;
    };
    using DownRowsFinish = std::function<void(const DownRows& rows)>;
    using Intermediates = RoutedExpertIntermediates;

    // Takes the routing of a block: selection[t] lists token t's chosen experts (every row as
    // long as the first). Throws std::invalid_argument for rows of other lengths.
    void route(const std::vector<std::vector<std::int64_t>>& selection);
    // The distinct experts of the routing, in first-use order.
    const std::vector<std::int64_t>& experts() const { return experts_; }
    // Starts every read the routed half needs (w1, w3 and w2 of each expert, in that order).
    void prefetch(RoutedExpertTiles& tiles, std::int64_t layer) const;

    // For the routing taken: output[t] (w2's output width) = sum over j of weights[t k + j] times
    // expert selection[t][j]'s down row (after `finishDown`, when given), summed in the fixed
    // order of the library's reductions; null weights sum the down rows as they are; a null output
    // sums nothing (the caller sums the down rows it keeps, finished). input is [tokens, w1's input width] float32. Throws
    // std::invalid_argument when the three projections' formats do not chain or neither the
    // output nor the down rows are asked for, std::bad_alloc when the block's values overflow a
    // byte count, and what the backend and the kernels throw.
    void run(RoutedExpertTiles& tiles, std::int64_t layer, const float* input, const float* weights, float* output,
             const Activation& activation, const Intermediates& keep = {}, const DownRowsFinish& finishDown = {});
    // The same sums (and down rows) over `runs`, the routing's experts each listed once, in runs:
    // a run's reads are started with the next run's behind them (every run's first with
    // readAllFirst), and its products run over every row that chose one of its experts as its
    // tiles land, so that the gate and up rows of only one run are held at a time. Only the down
    // rows can be kept. Throws std::invalid_argument for runs that name another expert, one twice or
    // not every one, and as run.
    void runInRuns(RoutedExpertTiles& tiles, std::int64_t layer, const std::vector<std::vector<std::int64_t>>& runs,
                   bool readAllFirst, const float* input, const float* weights, float* output,
                   const Activation& activation, const Intermediates& keep = {}, const DownRowsFinish& finishDown = {});

    std::int64_t tokens() const { return tokens_; }
    std::int64_t choices() const { return choices_; }
    // Kernel calls of the grouped products so far.
    std::int64_t kernelCalls() const { return products_.kernelCalls(); }
    // The most bytes the products keep of their kernel tasks' blocks from product to product and
    // block to block, until this is called again (0, the default: each product gives its own
    // back). Gives back what was kept. Never changes a sum.
    void keepTaskBlocks(std::size_t bytes) { products_.keepTaskBlocks(bytes); }
    // Bytes of the tasks' blocks held now.
    std::size_t keptTaskBlockBytes() const { return products_.keptTaskBlockBytes(); }
    // The most bytes of the products' prepared input rows kept from one block to the next (0, the
    // default: given back when each block is done), so that the next block's products prepare
    // theirs in pages already faulted in; a block that needed more gives them back. Gives back
    // what is held when 0. Never changes a sum.
    void keepPreparedRows(std::size_t bytes);
    // Bytes of the prepared input rows held now.
    std::size_t preparedRowBytes() const { return products_.preparedRowBytes(); }

private:
    // Floats kept between calls and never cleared: every value a call reads it wrote first, so the
    // pages are touched first by the products that fill them (on the pool's threads) instead of
    // being zeroed on the calling thread. A prompt's block (tens of MiB) asks for huge pages, so
    // that its first touch takes one fault per 2 MiB instead of one per 4 KiB page.
    struct Scratch {
        MappedFloats::Block values;
        float* reserve(std::size_t count);
    };

    void compute(RoutedExpertTiles& tiles, std::int64_t layer, const std::vector<std::vector<std::int64_t>>* runs,
                 bool readAllFirst, const float* input, const float* weights, float* output,
                 const Activation& activation, const Intermediates& keep, const DownRowsFinish& finishDown);
    // The runs' experts (one run of every expert when `runs` is null), where each expert of the
    // routing is in them, and each run's places.
    void takeRuns(const std::vector<std::vector<std::int64_t>>* runs);

    std::int64_t tokens_ = 0;
    std::int64_t choices_ = 0;
    std::vector<std::int64_t> experts_;
    std::vector<std::size_t> expertOfPlace_;
    std::vector<std::size_t> everyPlace_;  // 0, 1, ... for the down rows' finish
    GroupedExpertProducts products_;
    std::size_t preparedRowLimit_ = 0;
    std::vector<GroupedExpertProducts::Use> uses_;
    std::vector<std::vector<std::int64_t>> runExperts_;
    std::vector<std::size_t> runOfExpert_;
    std::vector<std::size_t> indexInRun_;
    std::vector<std::vector<std::size_t>> rowsOfRun_;
    // A block's (or one run's) gate and up rows, activations (in place over the gate unless the
    // gate is kept) and down rows (weighted in place unless they are kept): scratch for whatever
    // the caller does not keep.
    Scratch gate_, up_, activation_, down_, weighted_;
};

}  // namespace corvane

/*
 * Indexes the uses by expert once per run, then turns each landed group into flat tables of tile
 * pointers, row numbers and output pointers for one kernel call. The index is built and checked
 * before the backend is asked for tiles, so a bad use throws before any output is written. The
 * tables are members that each group clears and refills, which keeps their capacity but means run
 * can't be entered again from within itself. MappedFloats takes float blocks straight from mmap.
 */
#include "experts/step/GroupedExpertProducts.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "platform/numbers/CheckedMath.hpp"

#include "tensor/quantized/QuantizedProduct.hpp"

namespace corvane {

namespace MappedFloats {

float* allocate(std::size_t count, Pages pages) {
    if (count == 0) return nullptr;
    const auto bytes = checkedMultiply(count, sizeof(float));
    if (!bytes) throw std::bad_alloc();
    void* mapping = ::mmap(nullptr, *bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) throw std::bad_alloc();
    // mmap aligns only to the base page, so a mapping is sure to contain a whole aligned 2 MiB
    // page only from 4 MiB up.
    constexpr std::size_t hugePageBytes = std::size_t{2} << 20;
    // Advice only: a kernel without huge pages keeps the mapping as it is.
    if (pages == Pages::hugeWhereLarge && *bytes >= 2 * hugePageBytes) (void)::madvise(mapping, *bytes, MADV_HUGEPAGE);
    return static_cast<float*>(mapping);
}

void release(float* floats, std::size_t count) noexcept {
    // The count was mapped, so its byte count fits.
    if (floats != nullptr) ::munmap(floats, count * sizeof(float));
}

float* Block::reserve(std::size_t count, Pages pages) {
    if (count <= count_) return data_;
    // The old block goes first, so the two are never held together. The fields are cleared before
    // allocating because, if that throws, the destructor must not unmap the old range a second
    // time.
    release(data_, count_);
    data_ = nullptr;
    count_ = 0;
    data_ = allocate(count, pages);
    count_ = count;
    return data_;
}

}  // namespace MappedFloats

void GroupedExpertProducts::releaseScratch() noexcept { scratch_.release(); }

void GroupedExpertProducts::run(RoutedExpertTiles& tiles, std::int64_t layer, ExpertProjection projection,
                                const std::vector<std::int64_t>& experts, const ExpertTileFormat& format,
                                const float* x, std::int32_t xRowCount, std::span<const Use> uses) {
    if (uses.empty() || experts.empty()) return;
    // The uses of each expert, in use order (a counting sort by expert).
    useStart_.assign(experts.size() + 1, 0);
    for (const Use& use : uses) {
        if (use.expert >= experts.size()) {
            throw std::invalid_argument("a use names expert position " + std::to_string(use.expert) + " of a " +
                                        std::to_string(experts.size()) + "-expert request");
        }
        if (use.xRow < 0 || use.xRow >= xRowCount) {
            throw std::invalid_argument("a use names input row " + std::to_string(use.xRow) + " of " +
                                        std::to_string(xRowCount));
        }
        // Counting one slot up lets the running sum below turn counts into start offsets. Uses of
        // experts 2, 0, 2 among three experts give 0, 1, 0, 2 and then starts 0, 1, 1, 3; expert
        // e's uses lie from useStart_[e] up to useStart_[e + 1].
        ++useStart_[use.expert + 1];
    }
    for (std::size_t e = 0; e < experts.size(); ++e) useStart_[e + 1] += useStart_[e];
    useOrder_.resize(uses.size());
    // The fill advances a copy, since every group still looks up its ranges in useStart_. For
    // experts 2, 0, 2 the order becomes 1, 0, 2.
    cursor_.assign(useStart_.begin(), useStart_.end() - 1);
    for (std::size_t u = 0; u < uses.size(); ++u) useOrder_[cursor_[uses[u].expert]++] = u;
    const std::int64_t rowsPerTile = format.rowsPerTile;
    const bool affine = format.mode == tensor::QuantizationMode::affine;
    tiles.forEachLandedGroup(layer, projection, experts, [&](std::span<const LandedTile> group) {
        codes_.clear();
        scales_.clear();
        biases_.clear();
        lhs_.clear();
        rhs_.clear();
        outs_.clear();
        for (const LandedTile& tile : group) {
            const std::size_t first = useStart_.at(tile.expert);
            const std::size_t last = useStart_.at(tile.expert + 1);
            if (first == last) continue;
            // The tile's index in the compacted tables, not in the group, because tiles without
            // uses are skipped.
            const auto matrix = static_cast<std::uint32_t>(codes_.size());
            if (affine && tile.biases == nullptr) {
                throw std::invalid_argument("an affine tile of expert position " + std::to_string(tile.expert) +
                                            " has no biases");
            }
            codes_.push_back(tile.codes);
            scales_.push_back(tile.scales);
            biases_.push_back(tile.biases);
            for (std::size_t i = first; i < last; ++i) {
                const Use& use = uses[useOrder_[i]];
                lhs_.push_back(static_cast<std::uint32_t>(use.xRow));
                rhs_.push_back(matrix);
                // Each band fills its own slice of the use's output: with 64 rows per tile, band 2
                // starts at out + 128.
                outs_.push_back(use.out + tile.band * rowsPerTile);
            }
        }
        if (rhs_.empty()) return;
        tensor::QuantizedProduct product;
        product.weights.mode = format.mode;
        product.weights.bits = format.bits;
        product.weights.groupSize = format.groupSize;
        product.weights.count = static_cast<std::int64_t>(codes_.size());
        product.weights.rows = rowsPerTile;
        product.weights.columns = format.inFeatures;
        product.weights.scaleType = format.scaleType;
        product.weights.codeTable = codes_.data();
        product.weights.scaleTable = scales_.data();
        if (affine) product.weights.biasTable = biases_.data();
        product.transpose = true;
        // The kernel prepares only the x rows a group's products read, straight from x.
        product.x = x;
        product.xType = tensor::KernelScalar::float32;
        // Each input row is presented as a one-row matrix, so that an lhs entry selects a single
        // row.
        product.xMatrices = xRowCount;
        product.xRows = 1;
        product.lhs = lhs_.data();
        product.rhs = rhs_.data();
        product.batch = static_cast<std::int64_t>(rhs_.size());
        product.outTable = outs_.data();
        product.scratch = &scratch_;
        tensor::runQuantizedProduct(product);
        ++kernelCalls_;
    });
}

}  // namespace corvane

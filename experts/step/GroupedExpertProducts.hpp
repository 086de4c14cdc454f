// The products of one routed projection, computed from expert tiles where the reads left them:
// for every use (a token's choice of an expert), the expert's projection of the use's input row.
// The tiles come in groups as they land (RoutedExpertTiles::forEachLandedGroup), and all the
// products of a group run as one quantized kernel call over the tiles in place, in one pool
// dispatch: no tile is copied, no array or graph node is made. Each output row's bits depend only
// on its input row and its expert's weights (the kernel's guarantee), so neither the landing order
// nor the grouping changes a result. The kernel prepares the input rows a group reads straight
// from the caller's rows (no gathered copy); the small tables and the prepared rows' block are kept
// between calls, so that a block's products reuse pages already faulted in, until releaseScratch.
// Use from one thread at a time.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "experts/step/ExpertTiles.hpp"
#include "tensor/quantized/ProductScratch.hpp"

namespace corvane {

// Zeroed floats in an anonymous mapping of their own, given back to the system when released: a
// block of a prompt's size that the heap would keep resident after its free (its mapping threshold
// rises with each large block freed) and that the array library's cache limit does not see.
namespace MappedFloats {
// The pages of a mapping: the system's default, or huge pages asked for where the mapping holds at
// least one whole 2 MiB page (a refusal leaves the default; the bytes held are the same).
enum class Pages { standard, hugeWhereLarge };
// Throws std::bad_alloc when the byte count overflows or the mapping fails; nullptr for 0.
float* allocate(std::size_t count, Pages pages = Pages::standard);
void release(float* floats, std::size_t count) noexcept;

// Floats in one such mapping, grown (never shrunk; what it held is not kept) and given back when
// the holder goes, however it goes.
class Block {
public:
    Block() = default;
    Block(const Block&) = delete;
    Block& operator=(const Block&) = delete;
    ~Block() { release(data_, count_); }

    // At least `count` floats; throws as allocate does.
    float* reserve(std::size_t count, Pages pages = Pages::standard);
    float* data() const { return data_; }

private:
    float* data_ = nullptr;
    std::size_t count_ = 0;
};
}  // namespace MappedFloats

class GroupedExpertProducts {
public:
    // One product: the expert at position `expert` of the request times input row `xRow`, written
    // to `out` (outFeaturesPerExpert floats).
    struct Use {
        std::size_t expert = 0;
        std::int32_t xRow = 0;
        float* out = nullptr;
    };

    // Input rows [xRowCount, inFeatures] float32 at `x`. Throws std::invalid_argument for a use
    // naming an expert or row outside the request, an affine tile without biases, and what the
    // backend or the kernel throws.
    void run(RoutedExpertTiles& tiles, std::int64_t layer, ExpertProjection projection,
             const std::vector<std::int64_t>& experts, const ExpertTileFormat& format, const float* x,
             std::int32_t xRowCount, std::span<const Use> uses);

    // Kernel calls made so far (one per landed group with a use).
    std::int64_t kernelCalls() const { return kernelCalls_; }
    // Gives back the prepared rows' block (the largest call's since the last release); the next
    // call makes a new one.
    void releaseScratch() noexcept;
    // The most bytes the kernel's tasks keep of their blocks from call to call, until this is
    // called again (0, the default: each call's tasks give theirs back when it returns). Gives
    // back what was kept.
    void keepTaskBlocks(std::size_t bytes) { scratch_.keepTaskBlocks(bytes); }
    // Bytes of the tasks' blocks kept now.
    std::size_t keptTaskBlockBytes() const { return scratch_.taskBlockBytes(); }
    // Bytes of the prepared rows' block held now (0 after releaseScratch).
    std::size_t preparedRowBytes() const { return static_cast<std::size_t>(scratch_.capacity()) * sizeof(float); }
    // Gives the scratch back when it goes: at the end of a block of calls, however the block ends.
    class ScratchRelease {
    public:
        explicit ScratchRelease(GroupedExpertProducts& products) : products_(products) {}
        ~ScratchRelease() { products_.releaseScratch(); }
        ScratchRelease(const ScratchRelease&) = delete;
        ScratchRelease& operator=(const ScratchRelease&) = delete;

    private:
        GroupedExpertProducts& products_;
    };

private:
    std::int64_t kernelCalls_ = 0;
    // Scratch, reused: the uses of each expert (by position in the request), and a group's
    // tables for the kernel.
    std::vector<std::size_t> useStart_;
    std::vector<std::size_t> useOrder_;
    std::vector<std::size_t> cursor_;
    std::vector<const std::uint32_t*> codes_;
    std::vector<const void*> scales_;
    std::vector<const void*> biases_;
    std::vector<std::uint32_t> lhs_;
    std::vector<std::uint32_t> rhs_;
    std::vector<float*> outs_;
    // The x rows as the kernel reads them, prepared afresh by each group's call.
    tensor::ProductScratch scratch_;
};

}  // namespace corvane

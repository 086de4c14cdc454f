// The container's reads: deterministic items and their adoption, affine modules, embedding rows,
// output-head tiles and windows.
#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "array-bridge/weights/WrappedBuffers.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4Container.hpp"
#include "qwen4/containers/Qwen4ContainerFiles.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "tensor/core/Dtype.hpp"
#include "tensor/core/Half.hpp"

namespace corvane {
namespace {

using Category = Qwen4ReadCounter::Category;

// The last return takes every remaining name, not just "I64", so call checkedShape first: it
// rejects any dtype without a known element size.
tensor::Dtype arrayDtype(const std::string& dtype) {
    if (dtype == "U32") return tensor::uint32;
    if (dtype == "BF16") return tensor::bfloat16;
    if (dtype == "F32") return tensor::float32;
    if (dtype == "F16") return tensor::float16;
    return tensor::int64;
}

// A stored tensor's shape as array axes; its bytes must be exactly the shape's elements at the
// dtype's size, so that an array over the buffer never reads past it.
tensor::Shape checkedShape(const Qwen4Manifest::Tensor& tensor) {
    // A size of 0 marks an unknown dtype. Without this throw, an unknown type with 0 stored bytes
    // would pass the size comparison.
    const std::int64_t elementBytes = qwen4ElementBytes(tensor.dtype);
    if (elementBytes == 0) throw qwen4ArtifactError(tensor.name + " has dtype " + tensor.dtype);
    tensor::Shape shape;
    // Starts at the element size and is multiplied by each axis: BF16 with shape [3, 8] needs 2 ×
    // 3 × 8 = 48 bytes. A tensor without axes needs one element. An empty value, from an axis that
    // does not fit or an overflow, carries through to the throw below.
    std::optional<std::int64_t> needed = elementBytes;
    for (const std::int64_t axis : tensor.shape) {
        if (!fitsArrayAxis(axis)) needed = std::nullopt;
        needed = checkedMultiply(needed, axis);
        shape.push_back(static_cast<std::int32_t>(std::max<std::int64_t>(axis, 0)));
    }
    if (!needed || *needed != tensor.bytes) {
        throw qwen4ArtifactError(tensor.name + " holds " + std::to_string(tensor.bytes) +
                                 " B, which is not its shape " + bracketedList(tensor.shape) + " of " + tensor.dtype);
    }
    return shape;
}

// Tensors placed any other way have no stream file and offset to read from. The result refers into
// `tensor`, which must outlive it.
const Qwen4Manifest::StreamPlacement& streamPlacement(const Qwen4Manifest::Tensor& tensor) {
    const auto* stream = std::get_if<Qwen4Manifest::StreamPlacement>(&tensor.placement);
    if (!stream) throw qwen4ArtifactError(tensor.name + " is not in a deterministic stream");
    return *stream;
}

// Computes base + index × stride: base 4096, index 3 and stride 1024 give 7168. Either step
// overflowing throws, since a wrapped offset would read valid-looking bytes from the wrong place.
std::uint64_t checkedOffset(std::uint64_t base, std::uint64_t index, std::uint64_t stride, const std::string& path) {
    const auto offset = checkedAdd(checkedMultiply(index, stride), base);
    if (!offset) throw qwen4ArtifactError("an offset in " + path + " leaves 64 bits");
    return *offset;
}

}  // namespace

// The reads in this file go through here, so that the uncached route counts are gathered in one
// place. Returns the seconds the read took, which callers pass to a read counter. If the read
// throws, nothing is added to the routes.
double Qwen4Container::readRange(const Qwen4OpenFile& opened, void* buffer, std::uint64_t count, std::uint64_t offset,
                                 const std::string& manifestPath) const {
    UncachedRouteCounts routes;
    const double seconds = opened.read(buffer, count, offset, manifestPath, routes);
    // Reads that took neither uncached route skip the lock.
    if (routes.directRequests != 0 || routes.cacheDroppedRequests != 0) {
        const std::lock_guard lock(routesLock_);
        routes_.directRequests += routes.directRequests;
        // Byte totals stop at UINT64_MAX instead of wrapping round to a small number.
        routes_.directBytes = checkedAdd(routes_.directBytes, routes.directBytes).value_or(UINT64_MAX);
        routes_.cacheDroppedRequests += routes.cacheDroppedRequests;
        routes_.cacheDroppedBytes =
            checkedAdd(routes_.cacheDroppedBytes, routes.cacheDroppedBytes).value_or(UINT64_MAX);
    }
    return seconds;
}

// Copies under the lock, so the four figures belong together even while other threads are reading.
UncachedRouteCounts Qwen4Container::uncachedRoutes() const {
    const std::lock_guard lock(routesLock_);
    return routes_;
}

// Reads the named tensors into host buffers without making arrays. The item carries its own read
// totals, which reach the container's counter when arrays() adopts it; an item that is never
// adopted is not counted there. A name given twice is read twice.
std::unique_ptr<Qwen4ReadBytes> Qwen4Container::readDeterministic(const std::vector<std::string>& names,
                                                                  Category category) const {
    // Grouping by file lets each file be opened once. The pointers refer into manifest_.tensors.
    // Every name, placement and shape is checked in this loop, before any file is opened or buffer
    // allocated.
    std::map<std::string, std::vector<const Qwen4Manifest::Tensor*>> byFile;
    for (const std::string& name : names) {
        const auto found = manifest_.tensors.find(name);
        if (found == manifest_.tensors.end()) throw qwen4ArtifactError("the manifest has no tensor " + name);
        const Qwen4Manifest::Tensor& tensor = found->second;
        const Qwen4Manifest::StreamPlacement& stream = streamPlacement(tensor);
        (void)checkedShape(tensor);
        byFile[stream.file].push_back(&tensor);
    }
    // A local counter, not reads_: the totals travel with the item.
    Qwen4ReadCounter counter;
    std::vector<Qwen4ReadBytes::Allocation> allocations;
    // Frees what was read so far when a later read fails.
    struct Guard {
        std::vector<Qwen4ReadBytes::Allocation>& held;
        ~Guard() {
            for (auto& allocation : held) Qwen4HostBuffer::release(allocation.buffer);
        }
    } guard{allocations};
    std::int64_t byteCount = 0;
    for (auto& [file, tensors] : byFile) {
        // Within a file, tensors are read in name order whatever order the caller used, so the
        // item's allocations do not follow `names`.
        std::stable_sort(tensors.begin(), tensors.end(),
                         [](const auto* a, const auto* b) { return a->name < b->name; });
        Qwen4OpenFile opened(fileAccess_.open(path(file)), usesUncachedReads(), path(file));
        for (const Qwen4Manifest::Tensor* tensor : tensors) {
            // checkedShape has already matched this count to the shape and dtype.
            const auto bytes = static_cast<std::uint64_t>(tensor->bytes);
            void* buffer = Qwen4HostBuffer::allocate(bytes);
            // Handed to the guarded vector before the read, so a failing read frees this buffer
            // too.
            allocations.push_back({buffer, *tensor});
            const double seconds = readRange(opened, buffer, bytes,
                                             std::get<Qwen4Manifest::StreamPlacement>(tensor->placement).offset, file);
            counter.record(category, tensor->bytes, 1, seconds);
            const auto sum = checkedAdd(byteCount, tensor->bytes);
            if (!sum) throw qwen4ArtifactError("a deterministic item's bytes leave 64 bits");
            byteCount = *sum;
        }
    }
    auto item = std::make_unique<Qwen4ReadBytes>(std::move(allocations), std::nullopt, counter.totals(), byteCount);
    // The item owns the buffers now. The guard still runs on return, and must find the vector
    // empty or it would free them under the item.
    allocations.clear();
    return item;
}

// Turns the item's buffers into arrays without copying: each array owns its buffer and releases it
// through its deleter. The item's buffers are taken, so an item is adopted once.
std::map<std::string, tensor::array> Qwen4Container::arrays(Qwen4ReadBytes& item) const {
    // Tested before anything is taken, so a rejected head window keeps its bytes.
    if (item.headWindow()) throw qwen4OperatorInputError("a head window is not tensors");
    std::vector<Qwen4ReadBytes::Allocation> allocations = item.takeForAdoption();
    std::map<std::string, tensor::array> out;
    std::size_t next = 0;
    try {
        for (; next < allocations.size(); ++next) {
            const Qwen4Manifest::Tensor& tensor = *allocations[next].tensor;
            // Checked again at the point of use, because the array's extent and the dtype mapping
            // both depend on it.
            const tensor::Shape shape = checkedShape(tensor);
            // Nulling the entry as ownership passes on keeps the cleanup below from freeing a
            // buffer that an array now owns.
            void* buffer = std::exchange(allocations[next].buffer, nullptr);
            tensor::array array(buffer, shape, arrayDtype(tensor.dtype),
                                [](void* data) { Qwen4HostBuffer::release(data); });
            // When a name occurs twice, the later array replaces the earlier one.
            out.insert_or_assign(tensor.name, std::move(array));
        }
        // Reached once all arrays exist, so a failed adoption adds nothing to the container's
        // counter.
        reads_.add(item.reads());
    } catch (...) {
        for (auto& allocation : allocations) Qwen4HostBuffer::release(allocation.buffer);
        throw;
    }
    return out;
}

// Reads and adopts in one call, for callers that need no gap between the two; the reads are in the
// container's counter by the time it returns.
std::map<std::string, tensor::array> Qwen4Container::readTensors(const std::vector<std::string>& names,
                                                                 Category category) const {
    const std::unique_ptr<Qwen4ReadBytes> item = readDeterministic(names, category);
    return arrays(*item);
}

AffineWeights Qwen4Container::affineWeights(const std::string& module,
                                            const std::map<std::string, tensor::array>& arrays) const {
    const std::vector<Qwen4Manifest::Tensor> parts = manifest_.affineModule(module);
    const auto weight = arrays.find(parts[0].name);
    const auto scales = arrays.find(parts[1].name);
    const auto biases = arrays.find(parts[2].name);
    // All three arrays must be in the map under their full manifest names. The group size and bit
    // width come from the weight's entry, so that entry must be quantised.
    if (weight == arrays.end() || scales == arrays.end() || biases == arrays.end() || !parts[0].quantization) {
        throw qwen4ArtifactError(module + " was not read");
    }
    return AffineWeights(weight->second, scales->second, biases->second, parts[0].quantization->groupSize,
                         parts[0].quantization->bits);
}

// Reads just the rows of the given tokens and returns them as one affine matrix with a row per
// token, in the caller's order. Tokens {5, 2, 5} read rows 2 and 5 from each of the three parts,
// six reads in all, and give rows 5, 2, 5.
AffineWeights Qwen4Container::embedTokens(const std::vector<std::int64_t>& tokens) const {
    // The module's path in the manifest depends on the layout the configuration names.
    const std::string module =
        std::string(config_.quantization.layout == Qwen4ModuleLayout::mlxLM ? "model." : "language_model.model.") +
        "embed_tokens";
    const std::vector<Qwen4Manifest::Tensor> parts = manifest_.affineModule(module);
    if (!parts[0].quantization) throw qwen4ArtifactError("the embedding is not quantised");
    const std::int64_t bits = parts[0].quantization->bits;
    const std::int64_t groupSize = parts[0].quantization->groupSize;
    // Scales and biases are viewed as bfloat16 below; any other stored type would be misread.
    for (std::size_t i = 1; i < 3; ++i) {
        if (parts[i].dtype != "BF16") throw qwen4ArtifactError(parts[i].name + " has dtype " + parts[i].dtype);
    }
    // Must come before the divisions by `rows` below.
    if (parts[0].shape.empty() || parts[0].shape[0] < 1) throw qwen4ArtifactError("the embedding has no rows");
    const std::int64_t rows = parts[0].shape[0];
    // All tokens are checked before the first read, so a bad one costs no I/O and can never turn
    // into an offset outside the tensor.
    for (const std::int64_t token : tokens) {
        if (token < 0 || token >= rows) {
            throw qwen4OperatorInputError("token " + std::to_string(token) + " is outside the " + std::to_string(rows) +
                                          "-row embedding");
        }
    }
    // Repeated tokens are read once, and the set's ascending order makes the offsets within a file
    // ascend as well.
    const std::set<std::int64_t> distinct(tokens.begin(), tokens.end());
    std::array<std::string, 3> joined;
    for (std::size_t part = 0; part < 3; ++part) {
        const Qwen4Manifest::Tensor& tensor = parts[part];
        if (tensor.bytes < 0) throw qwen4ArtifactError(tensor.name + " holds a negative byte count");
        const Qwen4Manifest::StreamPlacement& stream = streamPlacement(tensor);
        // The division drops any remainder; the size comparison further down checks the resulting
        // row length against the configuration.
        const auto rowBytes = static_cast<std::uint64_t>(tensor.bytes / rows);
        std::map<std::int64_t, std::string> rowsRead;
        Qwen4OpenFile opened(fileAccess_.open(path(stream.file)), usesUncachedReads(), path(stream.file));
        for (const std::int64_t token : distinct) {
            const std::uint64_t offset =
                checkedOffset(stream.offset, static_cast<std::uint64_t>(token), rowBytes, stream.file);
            // A temporary buffer for one row: its bytes are copied into rowsRead and it is
            // released on both the normal and the failing path.
            void* buffer = Qwen4HostBuffer::allocate(rowBytes);
            try {
                const double seconds = readRange(opened, buffer, rowBytes, offset, stream.file);
                // Counted directly in the container's counter, as there is no item to adopt later.
                reads_.record(Category::embedding, static_cast<std::int64_t>(rowBytes), 1, seconds);
                rowsRead[token].assign(static_cast<const char*>(buffer), rowBytes);
            } catch (...) {
                Qwen4HostBuffer::release(buffer);
                throw;
            }
            Qwen4HostBuffer::release(buffer);
        }
        // Walks the original list, not the set, which restores the order and the repeats.
        for (const std::int64_t token : tokens) joined[part] += rowsRead[token];
    }
    const auto n = static_cast<std::int64_t>(tokens.size());
    const std::int64_t width = config_.hiddenSize;
    // A row must split into whole groups and whole 32-bit words. 2048 values at 4 bits are 8192
    // bits, or 256 words; at group size 64 they have 32 scales. An empty token list is also
    // refused here.
    if (n <= 0 || width <= 0 || width % groupSize != 0 || (bits * width) % 32 != 0) {
        throw qwen4OperatorInputError(std::to_string(n) + " affine rows of " + std::to_string(width) + " values at " +
                                      std::to_string(bits) + " bits, group " + std::to_string(groupSize));
    }
    // Expected bytes over all rows. For the 2048-value row above, that is 1024 packed bytes, plus
    // 64 bytes each of scales and biases at two bytes per value.
    const auto packedBytes = checkedMultiply<std::int64_t>(n, bits * width / 8);
    const auto scaleBytes = checkedMultiply<std::int64_t>(n, 2 * (width / groupSize));
    // Compares what the manifest's row sizes delivered with what the configuration's width calls
    // for. The copies below take their lengths from the joined strings, so a mismatch let through
    // would overrun the vectors.
    if (!packedBytes || !scaleBytes || static_cast<std::int64_t>(joined[0].size()) != *packedBytes ||
        static_cast<std::int64_t>(joined[1].size()) != *scaleBytes ||
        static_cast<std::int64_t>(joined[2].size()) != *scaleBytes) {
        throw qwen4OperatorInputError("affine rows: " + std::to_string(joined[0].size()) + " packed, " +
                                      std::to_string(joined[1].size()) + " scale and " +
                                      std::to_string(joined[2].size()) + " bias bytes for " + std::to_string(n) +
                                      " rows of " + std::to_string(width) + " values");
    }
    if (!fitsArrayAxis(n) || !fitsArrayAxis(bits * width / 32)) throw qwen4OperatorInputError("too many affine rows");
    // Typed vectors give the words and half-size floats proper alignment, which the character data
    // of the strings does not promise. The division by 4 is exact because a row is a whole number
    // of 32-bit words.
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(*packedBytes / 4));
    std::memcpy(packed.data(), joined[0].data(), joined[0].size());
    std::vector<tensor::bfloat16_t> scales(static_cast<std::size_t>(*scaleBytes / 2));
    std::vector<tensor::bfloat16_t> biases(scales.size());
    std::memcpy(scales.data(), joined[1].data(), joined[1].size());
    std::memcpy(biases.data(), joined[2].data(), joined[2].size());
    const auto rowsAxis = static_cast<std::int32_t>(n);
    return AffineWeights(tensor::array(packed.data(), {rowsAxis, static_cast<std::int32_t>(bits * width / 32)}),
                         tensor::array(scales.data(), {rowsAxis, static_cast<std::int32_t>(width / groupSize)}),
                         tensor::array(biases.data(), {rowsAxis, static_cast<std::int32_t>(width / groupSize)}),
                         groupSize, bits);
}

namespace {

// One head tile over `base`, each of its three arrays giving back one hold of `shared`.
AffineWeights headTileOver(std::byte* base, const QuantizedTileContainer::Layout& layout,
                           const std::shared_ptr<Qwen4SharedAllocation>& shared) {
    // Every copy of the callback holds the shared_ptr, so the allocation's bookkeeping outlives
    // the last array over it.
    const auto giveBack = [shared] { shared->release(); };
    // The weights start at the tile's base, with scales and biases at the header's offsets. The
    // bias offset can be dereferenced because checkedTileHeader refuses a head file without one.
    return AffineWeights::makeArrays(base, base + layout.scaleOffsetInTile, base + *layout.biasOffsetInTile,
                                     tensor::bfloat16, std::nullopt, layout.geometry.rows, layout.geometry.cols,
                                     layout.geometry.groupSize, layout.geometry.bits, giveBack, giveBack, giveBack);
}

}  // namespace

// Reads one tile into a buffer of its own and counts the read at once. For a run of neighbouring
// tiles, readGlobals and headWindow use a single read and a single buffer instead.
AffineWeights Qwen4Container::headTile(std::int64_t index) const {
    const Qwen4Manifest::File& file = manifest_.tileFile("global00", "head");
    Qwen4OpenFile opened(fileAccess_.open(path(file.path)), usesUncachedReads(), path(file.path));
    if (index < 0 || index >= headLayout_.tileCount) {
        throw qwen4ArtifactError("tile " + std::to_string(index) + " of " + file.path + " is outside 0..<" +
                                 std::to_string(headLayout_.tileCount));
    }
    const auto stride = static_cast<std::uint64_t>(headLayout_.tileStride);
    const std::uint64_t offset =
        checkedOffset(headLayout_.firstTileOffset, static_cast<std::uint64_t>(index), stride, file.path);
    // The whole stride is read in one request, as it covers the weights, scales and biases
    // together.
    void* buffer = Qwen4HostBuffer::allocate(stride);
    try {
        const double seconds = readRange(opened, buffer, stride, offset, file.path);
        reads_.record(Category::head, headLayout_.tileStride, 1, seconds);
    } catch (...) {
        Qwen4HostBuffer::release(buffer);
        throw;
    }
    // Three holds for the three arrays headTileOver builds. The two numbers must change together,
    // or the buffer would be freed too early or never.
    auto shared = std::make_shared<Qwen4SharedAllocation>(buffer, 3);
    return headTileOver(static_cast<std::byte*>(buffer), headLayout_, shared);
}

// Reads `count` neighbouring tiles from `first` in one request. The resulting item is for
// headWindow(), not arrays(), and its read is counted in the container when it is adopted.
std::unique_ptr<Qwen4ReadBytes> Qwen4Container::readGlobals(std::int64_t first, std::int64_t count) const {
    const Qwen4Manifest::File& file = manifest_.tileFile("global00", "head");
    // `end` is exclusive and empty on overflow: first 4 and count 3 give 7, so tiles 4, 5 and 6
    // are read and at least 7 must exist.
    const auto end = checkedAdd(first, count);
    if (count < 1 || first < 0 || !end || *end > headLayout_.tileCount) {
        throw qwen4ArtifactError("head tiles " + std::to_string(first) + " ..< " +
                                 (end ? std::to_string(*end) : std::string("?")) + " are outside 0..<" +
                                 std::to_string(headLayout_.tileCount));
    }
    const auto stride = static_cast<std::uint64_t>(headLayout_.tileStride);
    const auto bytes = checkedMultiply(static_cast<std::uint64_t>(count), stride);
    // The limit also applies to products that fit in 64 bits but exceed what a host buffer can
    // hold.
    if (!bytes || *bytes > Qwen4HostBuffer::largestCount) throw qwen4ArtifactError("a head window leaves 64 bits");
    const std::uint64_t offset =
        checkedOffset(headLayout_.firstTileOffset, static_cast<std::uint64_t>(first), stride, file.path);
    Qwen4OpenFile opened(fileAccess_.open(path(file.path)), usesUncachedReads(), path(file.path));
    void* buffer = Qwen4HostBuffer::allocate(*bytes);
    Qwen4ReadCounter counter;
    try {
        const double seconds = readRange(opened, buffer, *bytes, offset, file.path);
        counter.record(Category::head, static_cast<std::int64_t>(*bytes), 1, seconds);
    } catch (...) {
        Qwen4HostBuffer::release(buffer);
        throw;
    }
    // The allocation has no tensor; the pair of first tile and count marks the item as a head
    // window, which is what arrays() and headWindow() test.
    return std::make_unique<Qwen4ReadBytes>(std::vector<Qwen4ReadBytes::Allocation>{{buffer, std::nullopt}},
                                            std::pair{first, count}, counter.totals(),
                                            static_cast<std::int64_t>(*bytes));
}

// Splits a window from readGlobals into one AffineWeights per tile, all over the same buffer.
// Keeping a single tile therefore keeps the whole window's memory.
std::vector<AffineWeights> Qwen4Container::headWindow(Qwen4ReadBytes& item) const {
    if (!item.headWindow()) throw qwen4OperatorInputError("tensor bytes are not a head window");
    std::vector<Qwen4ReadBytes::Allocation> allocations = item.takeForAdoption();
    const std::int64_t count = item.headWindow()->second;
    // A window of 4 tiles starts with 12 holds, three per tile; the buffer goes when the last one
    // is given back.
    auto shared = std::make_shared<Qwen4SharedAllocation>(allocations.at(0).buffer, 3 * count);
    // Counted before the tiles are built, because the read took place even if building them fails.
    reads_.add(item.reads());
    std::vector<AffineWeights> tiles;
    std::int64_t built = 0;
    try {
        // `built` is declared outside the try so that the handler knows how far it got. If tile 1
        // of 4 fails, it returns 3 × (4 - 1 - 1) = 6 holds, those of tiles 2 and 3; tile 0 gives
        // back its own as the vector is destroyed.
        for (; built < count; ++built) {
            auto* base = static_cast<std::byte*>(allocations[0].buffer) + built * headLayout_.tileStride;
            tiles.push_back(headTileOver(base, headLayout_, shared));
        }
    } catch (...) {
        // The tile being built gave its holds back through its callbacks; the rest go back now.
        shared->release(3 * (count - built - 1));
        throw;
    }
    return tiles;
}

}  // namespace corvane

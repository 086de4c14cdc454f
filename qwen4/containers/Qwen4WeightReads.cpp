// The container's weight reads through the run's read pipeline.
#include "qwen4/containers/Qwen4WeightReads.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <set>

#include "array-bridge/weights/WrappedBuffers.hpp"
#include "model-weights/reads/JoinedRanges.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "model-weights/reads/WindowedReads.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "platform/numbers/CheckedMath.hpp"
#include "qwen4/containers/Qwen4HostBuffer.hpp"
#include "qwen4/containers/Qwen4ManifestText.hpp"
#include "storage/core/MonotonicClock.hpp"
#include "tensor/core/Dtype.hpp"

namespace corvane {
namespace {

using Category = Qwen4ReadCounter::Category;

// Any name not listed falls through to int64, so this must be paired with weightReadsShape, which
// refuses every dtype but the four above and I64.
tensor::Dtype weightReadsDtype(const std::string& dtype) {
    if (dtype == "U32") return tensor::uint32;
    if (dtype == "BF16") return tensor::bfloat16;
    if (dtype == "F32") return tensor::float32;
    if (dtype == "F16") return tensor::float16;
    return tensor::int64;
}

// The byte size of a stored element type ("U32", "BF16", "F32", "F16", "I64"), 0 for any other.
std::int64_t elementBytes(const std::string& dtype) {
    if (dtype == "U32" || dtype == "F32") return 4;
    if (dtype == "BF16" || dtype == "F16") return 2;
    if (dtype == "I64") return 8;
    // Zero is the signal on which weightReadsShape refuses the dtype.
    return 0;
}

// A stored tensor's shape as array axes; its bytes must be exactly the shape's elements at the
// dtype's size, so that an array over the bytes never reads past them.
tensor::Shape weightReadsShape(const Qwen4Manifest::Tensor& tensor) {
    const std::int64_t bytes = elementBytes(tensor.dtype);
    if (bytes == 0) throw qwen4ArtifactError(tensor.name + " has dtype " + tensor.dtype);
    tensor::Shape shape;
    // The product starts at one element's size and is multiplied by each axis: F32 of shape [2, 3]
    // gives 4 * 2 * 3 = 24 B. A tensor without axes needs exactly one element.
    std::optional<std::int64_t> needed = bytes;
    for (const std::int64_t axis : tensor.shape) {
        if (!fitsArrayAxis(axis)) needed = std::nullopt;
        needed = checkedMultiply(needed, axis);
        shape.push_back(static_cast<std::int32_t>(std::max<std::int64_t>(axis, 0)));
    }
    // An empty product means that an axis does not fit an array or that the size left 64 bits. It
    // is refused just like a size that differs from the manifest's byte count.
    if (!needed || *needed != tensor.bytes) {
        throw qwen4ArtifactError(tensor.name + " holds " + std::to_string(tensor.bytes) +
                                 " B, which is not its shape " + shapeText(tensor.shape) + " of " + tensor.dtype);
    }
    return shape;
}

const Qwen4Manifest::StreamPlacement& weightReadsStream(const Qwen4Manifest::Tensor& tensor) {
    // A tensor's placement can be of more than one kind; only a stream placement names the file
    // and offset that these reads need.
    const auto* stream = std::get_if<Qwen4Manifest::StreamPlacement>(&tensor.placement);
    if (!stream) throw qwen4ArtifactError(tensor.name + " is not in a deterministic stream");
    return *stream;
}

std::uint64_t weightReadsOffset(std::uint64_t base, std::uint64_t index, std::uint64_t stride,
                                const std::string& path) {
    // Both steps are checked, so that a bad index or stride cannot wrap round to a valid-looking
    // offset. Base 4096, index 3 and stride 16384 give 4096 + 49152 = 53248.
    const auto offset = checkedAdd(checkedMultiply(index, stride), base);
    if (!offset) throw qwen4ArtifactError("an offset in " + path + " leaves 64 bits");
    return *offset;
}

// An array over `bytes` that holds the ticket, or a copy of them in a buffer of its own: a mapping
// whose pages go back to the system when the array lets go (see Qwen4HostBuffer).
tensor::array weightReadsArray(const ReadTicket& ticket, std::byte* bytes, std::uint64_t count, tensor::Shape shape,
                               tensor::Dtype dtype, bool copied) {
    if (!copied) return ticketArray(ticket, {bytes, static_cast<std::size_t>(count)}, std::move(shape), dtype);
    // The buffer may be larger than count, as sizes are raised to whole multiples, but only count
    // bytes are copied. The array frees it through the deleter and keeps no hold on the ticket.
    void* buffer = Qwen4HostBuffer::allocate(count);
    std::memcpy(buffer, bytes, static_cast<std::size_t>(count));
    return tensor::array(buffer, std::move(shape), dtype, [](void* data) { Qwen4HostBuffer::release(data); });
}

// Asks for the exact size, not just enough bytes, because the callers cut the data at offsets
// worked out from the expected length.
void checkLanded(std::span<const std::byte> bytes, std::uint64_t expected, const std::string& what) {
    if (bytes.size() != expected) {
        throw qwen4ArtifactError("the read of " + what + " holds " + std::to_string(bytes.size()) + " B, not " +
                                 std::to_string(expected));
    }
}

}  // namespace

Qwen4WeightReads::Qwen4WeightReads(std::shared_ptr<const Qwen4Container> container,
                                   std::shared_ptr<ReadPipeline> pipeline)
    : container_(std::move(container)),
      pipeline_(std::move(pipeline)),
      files_(container_ ? container_->fileAccess() : ModelFileAccess{}) {
    if (!container_ || !pipeline_) throw Qwen4Error::configuration("weight reads need a container and a pipeline");
}

// The most arena one read of this length can take: its length in whole granules, plus two for
// widening at the ends. 20000 bytes at 16384 a granule make 2 + 2 = 4 granules, 65536 bytes. A
// length of zero still counts two granules, a granule size of zero is taken as one, and a product
// beyond 64 bits becomes UINT64_MAX.
std::uint64_t Qwen4WeightReads::arenaBytesOfRead(std::uint64_t length, std::uint64_t granuleBytes) {
    const std::uint64_t granule = std::max<std::uint64_t>(granuleBytes, 1);
    const std::uint64_t granules = length / granule + (length % granule != 0 ? 1 : 0) + 2;
    return checkedMultiply(granules, granule).value_or(UINT64_MAX);
}

ReadFileId Qwen4WeightReads::file(const std::string& manifestPath) {
    return files_.file(*pipeline_, container_->path(manifestPath));
}

// Starts the reads of the named tensors without waiting for them. Tensors are grouped by file so
// that neighbouring ranges can share a read, and each piece notes which read holds its tensor and
// how far in. arrays() later waits for the tickets and cuts the tensors out by those notes.
Qwen4ItemRead Qwen4WeightReads::submitDense(const std::vector<std::string>& names, Category category,
                                            std::int64_t priority, bool ahead) {
    const Qwen4Manifest& manifest = container_->manifest();
    std::map<std::string, std::vector<const Qwen4Manifest::Tensor*>> byFile;
    Qwen4ItemRead item;
    item.category = category;
    for (const std::string& name : names) {
        const auto found = manifest.tensors.find(name);
        // Every name, dtype, shape and placement is checked in this loop, before anything is
        // submitted, so a bad entry leaves no read under way.
        if (found == manifest.tensors.end()) throw qwen4ArtifactError("the manifest has no tensor " + name);
        const Qwen4Manifest::Tensor& tensor = found->second;
        (void)weightReadsShape(tensor);
        byFile[weightReadsStream(tensor).file].push_back(&tensor);
        const auto sum = checkedAdd(item.byteCount, tensor.bytes);
        if (!sum) throw qwen4ArtifactError("a deterministic item's bytes leave 64 bits");
        item.byteCount = *sum;
    }
    std::vector<ReadRequest> requests;
    // The map is ordered by path, so the same names give the same order of requests on every call.
    for (const auto& [path, tensors] : byFile) {
        std::vector<ByteSpan> ranges;
        for (const Qwen4Manifest::Tensor* tensor : tensors) {
            const std::uint64_t offset = std::get<Qwen4Manifest::StreamPlacement>(tensor->placement).offset;
            // The end of the range must fit 64 bits before the ranges are joined, as joining works
            // with ends as well as starts.
            if (!checkedAdd(offset, static_cast<std::uint64_t>(tensor->bytes))) {
                throw qwen4ArtifactError(tensor->name + " ends beyond 64-bit offsets");
            }
            ranges.push_back({offset, static_cast<std::uint64_t>(tensor->bytes)});
        }
        // The places run parallel to the ranges, and those to this file's tensors: place i says
        // where tensor i landed.
        const JoinedRanges joined = joinRanges(ranges, denseGapBytes, denseReadBytes);
        const ReadFileId id = file(path);
        // Must run before this file's reads are appended, because requests.size() still counts
        // only the reads of earlier files. With 3 requests so far, a tensor in this file's second
        // read (index 1) is noted as read 4.
        for (std::size_t i = 0; i < tensors.size(); ++i) {
            item.pieces.push_back(
                {tensors[i]->name, requests.size() + joined.places[i].read, joined.places[i].offsetInRead});
        }
        for (const ByteSpan& read : joined.reads) {
            requests.push_back({id, read.offset, read.length, priority, ReadKind::dense, ahead});
        }
    }
    // All files go in one submission. The pieces index the tickets by request position, so the
    // order of the requests must not change after the pieces are noted.
    item.tickets = pipeline_->submit(requests);
    return item;
}

// Starts one read that covers `count` neighbouring head tiles from tile `first`. Tiles lie one
// stride apart in the file, so a window is a single range, and headWindow() relies on finding
// exactly one ticket.
Qwen4ItemRead Qwen4WeightReads::submitHeadWindow(std::int64_t first, std::int64_t count, std::int64_t priority,
                                                 bool ahead) {
    const Qwen4Manifest::File& head = container_->manifest().tileFile("global00", "head");
    const QuantizedTileContainer::Layout& layout = container_->headLayout();
    const auto end = checkedAdd(first, count);
    // A window must hold at least one tile and end within the head. With 10 tiles, first 8 and
    // count 2 end at 10 and pass; count 3 ends at 11 and is refused. The sum is checked so that a
    // huge count cannot wrap into range.
    if (count < 1 || first < 0 || !end || *end > layout.tileCount) {
        throw qwen4ArtifactError("head tiles " + std::to_string(first) + " ..< " +
                                 (end ? std::to_string(*end) : std::string("?")) + " are outside 0..<" +
                                 std::to_string(layout.tileCount));
    }
    const auto stride = static_cast<std::uint64_t>(layout.tileStride);
    const auto bytes = checkedMultiply(static_cast<std::uint64_t>(count), stride);
    // The byte count is kept signed in the item, so the limit is INT64_MAX rather than the
    // unsigned range.
    if (!bytes || *bytes > static_cast<std::uint64_t>(INT64_MAX)) {
        throw qwen4ArtifactError("a head window leaves 64 bits");
    }
    Qwen4ItemRead item;
    item.category = Category::head;
    item.headWindow = std::pair{first, count};
    item.byteCount = static_cast<std::int64_t>(*bytes);
    const std::uint64_t offset =
        weightReadsOffset(layout.firstTileOffset, static_cast<std::uint64_t>(first), stride, head.path);
    item.tickets = pipeline_->submit(
        std::vector<ReadRequest>{ReadRequest{file(head.path), offset, *bytes, priority, ReadKind::dense, ahead}});
    return item;
}

// Waits for the reads of a submitted dense item and turns each piece into a named array, over the
// read's own memory or, when `copied`, over a fresh buffer. The tickets are cleared at the end,
// which marks the item as used up.
Qwen4NamedArrays Qwen4WeightReads::arrays(Qwen4ItemRead& item, bool copied) {
    if (item.headWindow) throw qwen4OperatorInputError("a head window is not tensors");
    // Pieces without tickets mean that an earlier call already took them. An item submitted with
    // no names has neither, passes, and gives an empty result.
    if (item.tickets.empty() && !item.pieces.empty()) throw qwen4OperatorInputError("read bytes adopted twice");
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    std::vector<std::span<std::byte>> landed;
    landed.reserve(item.tickets.size());
    // All the waiting is done before any array is built, so the recorded seconds cover the wait
    // and not the copying.
    for (const ReadTicket& ticket : item.tickets) landed.push_back(ticket.wait());
    const double seconds = MonotonicClock::secondsSince(started);
    const Qwen4Manifest& manifest = container_->manifest();
    Qwen4NamedArrays out;
    for (const Qwen4ItemRead::Piece& piece : item.pieces) {
        const Qwen4Manifest::Tensor& tensor = manifest.tensor(piece.tensor);
        const std::span<std::byte> bytes = landed.at(piece.read);
        const auto count = static_cast<std::uint64_t>(tensor.bytes);
        // The subtraction is reached only when `within` lies inside the read, so it cannot wrap.
        // For a read of 100 B, a piece at 60 that needs 50 B is refused, since only 40 B are left.
        if (piece.within > bytes.size() || count > bytes.size() - piece.within) {
            throw qwen4ArtifactError("the read of " + tensor.name + " holds fewer bytes than the tensor");
        }
        // A name submitted twice ends up as one entry, holding the later array.
        out.insert_or_assign(tensor.name,
                             weightReadsArray(item.tickets[piece.read], bytes.data() + piece.within, count,
                                              weightReadsShape(tensor), weightReadsDtype(tensor.dtype), copied));
    }
    // The count recorded is that of tensors, not of requests: two tensors joined into one read
    // count as 2.
    container_->reads().record(item.category, item.byteCount, static_cast<std::int64_t>(item.pieces.size()), seconds);
    // Uncopied arrays hold tickets of their own, so dropping the item's tickets does not take the
    // memory from under them.
    item.tickets.clear();
    return out;
}

// Waits for a head window and cuts it into one set of affine weights per tile, in tile order. Like
// arrays(), it can be used once per item.
std::vector<AffineWeights> Qwen4WeightReads::headWindow(Qwen4ItemRead& item, bool copied) {
    if (!item.headWindow) throw qwen4OperatorInputError("tensor bytes are not a head window");
    // A window is submitted as a single request, so any other number of tickets means that they
    // have been taken already.
    if (item.tickets.size() != 1) throw qwen4OperatorInputError("read bytes adopted twice");
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    const std::span<std::byte> bytes = item.tickets.front().wait();
    const double seconds = MonotonicClock::secondsSince(started);
    // The whole window must have landed, because the loop below steps through it by stride with no
    // further bounds check.
    checkLanded(bytes, static_cast<std::uint64_t>(item.byteCount), "a head window");
    const QuantizedTileContainer::Layout& layout = container_->headLayout();
    const auto [first, count] = *item.headWindow;
    std::vector<AffineWeights> tiles;
    tiles.reserve(static_cast<std::size_t>(count));
    for (std::int64_t t = 0; t < count; ++t) {
        auto* tile = bytes.data() + t * layout.tileStride;
        // Without copying, each callback carries its own ticket for the whole window. One array
        // still alive from a single tile therefore keeps the memory of all the tiles held.
        ReleaseCallback giveBack = [hold = item.tickets.front()]() mutable { hold.reset(); };
        // Copying gives each tile its own buffer, so that tiles can be let go one by one and none
        // of them holds the window's read.
        if (copied) {
            void* buffer = Qwen4HostBuffer::allocate(static_cast<std::uint64_t>(layout.tileStride));
            std::memcpy(buffer, tile, static_cast<std::size_t>(layout.tileStride));
            // The three arrays share the copy; the last one to let go frees it.
            giveBack = [shared = std::shared_ptr<void>(buffer, Qwen4HostBuffer::release)]() mutable { shared.reset(); };
            tile = static_cast<std::byte*>(buffer);
        }
        // The packed values start the tile, with scales and biases at their offsets inside it. The
        // callback is passed three times, once per array, because each array lets go on its own.
        tiles.push_back(AffineWeights::makeArrays(tile, tile + layout.scaleOffsetInTile,
                                                  tile + *layout.biasOffsetInTile, tensor::bfloat16, std::nullopt,
                                                  layout.geometry.rows, layout.geometry.cols, layout.geometry.groupSize,
                                                  layout.geometry.bits, giveBack, giveBack, giveBack));
    }
    // A window counts as one read, however many tiles it holds.
    container_->reads().record(Category::head, item.byteCount, 1, seconds);
    item.tickets.clear();
    return tiles;
}

// Submits and waits in one call, for callers that need the tensors at once; the read is not marked
// as ahead.
Qwen4NamedArrays Qwen4WeightReads::readTensors(const std::vector<std::string>& names, Category category, bool copied,
                                               std::int64_t priority) {
    Qwen4ItemRead item = submitDense(names, category, priority, false);
    return arrays(item, copied);
}

// Reads one tile as a window of one. It is always copied, so the returned weights hold no ticket
// and may outlive the item, which is local.
AffineWeights Qwen4WeightReads::headTile(std::int64_t index, std::int64_t priority) {
    // Checked here although submitHeadWindow checks the range too, so that the message names the
    // single tile and its file.
    if (index < 0 || index >= container_->headLayout().tileCount) {
        throw qwen4ArtifactError("tile " + std::to_string(index) + " of " +
                                 container_->manifest().tileFile("global00", "head").path + " is outside 0..<" +
                                 std::to_string(container_->headLayout().tileCount));
    }
    Qwen4ItemRead item = submitHeadWindow(index, 1, priority, false);
    return headWindow(item, true).front();
}

// Builds the quantised embedding rows of the given tokens without loading the table. Each distinct
// token costs three small reads (packed values, scales, biases); the rows are kept by token and
// then laid out in the order of `tokens`, so the result has one row per entry, repeats included.
AffineWeights Qwen4WeightReads::embedTokens(const std::vector<std::int64_t>& tokens, std::int64_t priority) {
    const Qwen4Config& config = container_->config();
    const std::string module = std::string(modelPrefix(config.quantization.layout)) + "embed_tokens";
    // The order matters throughout: part 0 is the packed values, part 1 the scales and part 2 the
    // biases.
    const std::vector<Qwen4Manifest::Tensor> parts = container_->manifest().affineModule(module);
    if (!parts[0].quantization) throw qwen4ArtifactError("the embedding is not quantised");
    const std::int64_t bits = parts[0].quantization->bits;
    const std::int64_t groupSize = parts[0].quantization->groupSize;
    // Scales and biases are viewed as bfloat16 below; any other stored type would be misread.
    for (std::size_t i = 1; i < 3; ++i) {
        if (parts[i].dtype != "BF16") throw qwen4ArtifactError(parts[i].name + " has dtype " + parts[i].dtype);
    }
    if (parts[0].shape.empty() || parts[0].shape[0] < 1) throw qwen4ArtifactError("the embedding has no rows");
    const std::int64_t rows = parts[0].shape[0];
    // All tokens are checked before any offset is computed, since a token past the last row would
    // read bytes that belong to something else in the stream.
    for (const std::int64_t token : tokens) {
        if (token < 0 || token >= rows) {
            throw qwen4OperatorInputError("token " + std::to_string(token) + " is outside the " + std::to_string(rows) +
                                          "-row embedding");
        }
    }
    const auto n = static_cast<std::int64_t>(tokens.size());
    const std::int64_t width = config.hiddenSize;
    // A row must fill whole groups and whole 32-bit words, because the result is viewed as uint32.
    // For example, 2048 values at 4 bits in groups of 64 make 8192 bits, that is 256 words, and 32
    // groups. An empty token list is refused here too.
    if (n <= 0 || width <= 0 || groupSize <= 0 || width % groupSize != 0 || (bits * width) % 32 != 0) {
        throw qwen4OperatorInputError(std::to_string(n) + " affine rows of " + std::to_string(width) + " values at " +
                                      std::to_string(bits) + " bits, group " + std::to_string(groupSize));
    }
    if (!fitsArrayAxis(n) || !fitsArrayAxis(bits * width / 32)) throw qwen4OperatorInputError("too many affine rows");
    // Each part's row of every distinct token: one read each.
    struct Part {
        ReadFileId file;
        std::uint64_t offset = 0;
        std::uint64_t rowBytes = 0;
    };
    std::array<Part, 3> located;
    for (std::size_t part = 0; part < 3; ++part) {
        const Qwen4Manifest::Tensor& tensor = parts[part];
        if (tensor.bytes < 0) throw qwen4ArtifactError(tensor.name + " holds a negative byte count");
        const Qwen4Manifest::StreamPlacement& stream = weightReadsStream(tensor);
        // The row size comes from the stored byte count and is compared below with the size that
        // the configuration implies.
        located[part] = {file(stream.file), stream.offset, static_cast<std::uint64_t>(tensor.bytes / rows)};
    }
    // For 2048 values at 4 bits in groups of 64, this is 1024 packed bytes a row; the 32 scales,
    // at 2 bytes each, take 64.
    const std::uint64_t expectedPacked = static_cast<std::uint64_t>(bits * width / 8);
    const std::uint64_t expectedScales = static_cast<std::uint64_t>(2 * (width / groupSize));
    // The copies at the end use the expected sizes for source and destination alike, so the stored
    // rows must match them exactly.
    if (located[0].rowBytes != expectedPacked || located[1].rowBytes != expectedScales ||
        located[2].rowBytes != expectedScales) {
        throw qwen4OperatorInputError("affine rows: " + std::to_string(located[0].rowBytes) + " packed, " +
                                      std::to_string(located[1].rowBytes) + " scale and " +
                                      std::to_string(located[2].rowBytes) + " bias bytes a row for rows of " +
                                      std::to_string(width) + " values");
    }
    // The set drops repeats and sorts: tokens 7, 3, 7 become 3, 7 and cost six reads instead of
    // nine. Ascending tokens also give ascending offsets within each part.
    const std::vector<std::int64_t> distinct = [&] {
        const std::set<std::int64_t> set(tokens.begin(), tokens.end());
        return std::vector<std::int64_t>(set.begin(), set.end());
    }();
    std::vector<ReadRequest> requests;
    requests.reserve(distinct.size() * 3);
    // Each token's three parts stand together, so request `at` belongs to distinct[at / 3] and
    // part at % 3: request 5 is the biases of the second distinct token. The read callback decodes
    // its index this way, so the nesting of these loops must stay as it is.
    for (const std::int64_t token : distinct) {
        for (const Part& part : located) {
            requests.push_back(
                {part.file,
                 weightReadsOffset(part.offset, static_cast<std::uint64_t>(token), part.rowBytes, "the embedding"),
                 part.rowBytes, priority, ReadKind::dense, false});
        }
    }
    // The rows of every distinct token, copied out of their reads, at most smallReadsAtOnce reads
    // in the pipeline at a time.
    std::map<std::int64_t, std::array<std::vector<std::byte>, 3>> rowsOf;
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    // Nothing has been submitted yet, hence the empty ticket list; each request is sent by the
    // first callback when the window has room.
    readInWindow(
        requests.size(), smallReadsAtOnce, {}, [&](std::size_t at) { return pipeline_->submit(requests[at]); },
        [&](std::size_t at, std::span<std::byte> bytes) {
            checkLanded(bytes, requests[at].length, "an embedding row");
            // Copied out at once, because the span belongs to the read and must not be used after
            // the callback.
            rowsOf[distinct[at / 3]][at % 3].assign(bytes.begin(), bytes.end());
        });
    const double seconds = MonotonicClock::secondsSince(started);
    // One record per part, with a third of the time each, so that the seconds add up to the time
    // measured. Bytes and reads count distinct tokens, not repeated ones.
    for (const Part& part : located) {
        container_->reads().record(Category::embedding, static_cast<std::int64_t>(part.rowBytes * distinct.size()),
                                   static_cast<std::int64_t>(distinct.size()), seconds / 3);
    }
    // Sized by all the tokens, repeats included. The element counts come from bytes: 4 per packed
    // word, 2 per scale or bias.
    std::vector<std::uint32_t> packed(static_cast<std::size_t>(n) * static_cast<std::size_t>(expectedPacked / 4));
    std::vector<tensor::bfloat16_t> scales(static_cast<std::size_t>(n) * static_cast<std::size_t>(expectedScales / 2));
    std::vector<tensor::bfloat16_t> biases(scales.size());
    for (std::size_t t = 0; t < tokens.size(); ++t) {
        // A repeated token finds the same stored row again, and row t of the result is always that
        // of tokens[t].
        const auto& row = rowsOf.at(tokens[t]);
        std::memcpy(reinterpret_cast<std::byte*>(packed.data()) + t * expectedPacked, row[0].data(), expectedPacked);
        std::memcpy(reinterpret_cast<std::byte*>(scales.data()) + t * expectedScales, row[1].data(), expectedScales);
        std::memcpy(reinterpret_cast<std::byte*>(biases.data()) + t * expectedScales, row[2].data(), expectedScales);
    }
    const auto rowsAxis = static_cast<std::int32_t>(n);
    return AffineWeights(tensor::array(packed.data(), {rowsAxis, static_cast<std::int32_t>(bits * width / 32)}),
                         tensor::array(scales.data(), {rowsAxis, static_cast<std::int32_t>(width / groupSize)}),
                         tensor::array(biases.data(), {rowsAxis, static_cast<std::int32_t>(width / groupSize)}),
                         groupSize, bits);
}

// Finds the pages that hold the requested rows and starts reading the first of them. Several rows
// on one page share one read. The returned item must go to ngramRows, which reads the remaining
// pages and cuts out the rows.
Qwen4NGramRead Qwen4WeightReads::submitNGramRows(std::vector<std::vector<std::uint64_t>> rows, std::int64_t priority) {
    const EngramRowPageContainer::AffineLayout& layout = container_->ngramTable().layout();
    Qwen4NGramRead read;
    // The set keeps each page once and in ascending order; that order becomes pageOffsets, which
    // ngramRows follows.
    std::set<std::uint64_t> pages;
    for (const auto& list : rows) {
        for (const std::uint64_t row : list) pages.insert(layout.location(row).pageOffset);
    }
    read.rows = std::move(rows);
    read.pageOffsets.assign(pages.begin(), pages.end());
    const ReadFileId table = file(container_->manifest().rowPageFile().path);
    std::vector<ReadRequest> requests;
    // Only the first smallReadsAtOnce pages are submitted now, the most that may be in the
    // pipeline together. Pages beyond that stay listed in pageOffsets without a ticket.
    for (std::size_t i = 0; i < read.pageOffsets.size() && i < smallReadsAtOnce; ++i) {
        requests.push_back({table, read.pageOffsets[i], static_cast<std::uint64_t>(layout.pageBytes), priority,
                            ReadKind::dense, false});
    }
    read.tickets = pipeline_->submit(requests);
    return read;
}

// Finishes a read begun by submitNGramRows and returns its rows as one flat list, in the order of
// the nested lists. Lists of 2 and 3 rows give 5 entries, and a row asked for twice gets two.
std::vector<EngramRowPageContainer::AffineRow> Qwen4WeightReads::ngramRows(Qwen4NGramRead& read,
                                                                           std::int64_t priority) {
    const EngramRowPageContainer::AffineLayout& layout = container_->ngramTable().layout();
    const ReadFileId table = file(container_->manifest().rowPageFile().path);
    const auto pageBytes = static_cast<std::uint64_t>(layout.pageBytes);
    // Every row asked for, by its page; rows of one page are cut while its read is held.
    std::map<std::uint64_t, std::vector<std::size_t>> byPage;
    std::vector<EngramRowPageContainer::AffineRow> out;
    for (const auto& list : read.rows) {
        for (const std::uint64_t row : list) {
            // out.size() is taken before the push, so it is the index that this row is about to
            // get.
            byPage[layout.location(row).pageOffset].push_back(out.size());
            out.push_back({row, {}, {}, {}});
        }
    }
    // Lists every page, including those already submitted, so that index i means the same page in
    // pages, in pageOffsets and in both callbacks.
    std::vector<ReadRequest> pages;
    pages.reserve(read.pageOffsets.size());
    for (const std::uint64_t offset : read.pageOffsets) {
        pages.push_back({table, offset, pageBytes, priority, ReadKind::dense, false});
    }
    const std::uint64_t started = MonotonicClock::nowNanoseconds();
    // Takes over the tickets that submitNGramRows began with, so those pages need not be asked for
    // again; the first callback submits the others as room appears.
    readInWindow(
        pages.size(), smallReadsAtOnce, std::move(read.tickets),
        [&](std::size_t i) { return pipeline_->submit(pages[i]); },
        [&](std::size_t i, std::span<std::byte> page) {
            checkLanded(page, pageBytes, "an n-gram page");
            const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(page.data()), page.size());
            for (const std::size_t index : byPage.at(read.pageOffsets[i])) {
                // The row number is read from the placeholder entry, which the decoded row then
                // replaces.
                out[index] = EngramRowPageContainer::affineRowInPage(layout, out[index].row, bytes);
            }
        });
    std::int64_t bytes = 0;
    // This product only feeds the accounting, so one beyond 64 bits becomes INT64_MAX here instead
    // of failing the read.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(read.pageOffsets.size()), layout.pageBytes, &bytes)) {
        bytes = INT64_MAX;
    }
    // The clock is read after the window has finished, so these seconds include cutting the rows
    // out of their pages, unlike those of arrays().
    container_->reads().record(Category::ngram, bytes, static_cast<std::int64_t>(read.pageOffsets.size()),
                               MonotonicClock::secondsSince(started));
    // The list was moved from above; clearing it gives it a definite empty state.
    read.tickets.clear();
    return out;
}

// Describes the read of one expert's tile but submits nothing; the caller hands the request to the
// pipeline. One tile is one range of exactly tileStride bytes.
ReadRequest Qwen4WeightReads::expertTileRequest(const std::string& unit, Qwen4ExpertProjection projection,
                                                std::int64_t expert, std::int64_t priority, bool ahead) {
    const QuantizedTileContainer::Layout& tiles = container_->expertLayout(unit, projection);
    // Must precede the cast to unsigned below, which would turn a negative expert into a huge
    // index.
    if (expert < 0 || expert >= tiles.tileCount) {
        throw qwen4OperatorInputError("expert " + std::to_string(expert) + " is outside 0..<" +
                                      std::to_string(tiles.tileCount));
    }
    const Qwen4Manifest::File& tileFile = container_->manifest().tileFile(unit, rawValue(projection));
    const std::uint64_t offset = weightReadsOffset(tiles.firstTileOffset, static_cast<std::uint64_t>(expert),
                                                   static_cast<std::uint64_t>(tiles.tileStride), tileFile.path);
    return ReadRequest{file(tileFile.path), offset, static_cast<std::uint64_t>(tiles.tileStride), priority,
                       ReadKind::expert,    ahead};
}

}  // namespace corvane

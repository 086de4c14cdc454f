/*
 * Reads a tensor by name from an open layer file into one contiguous block. The grouped bands of a
 * file are registered under the blob's address; a read finds them there, checks that they tile the
 * tensor, and only then allocates the block and fills it band by band. A blob therefore has to be
 * registered before its first read. The mutex covers the registration table alone, so reads of
 * different blobs do not wait for each other here.
 */
#include "kimi-k3/source/ArtifactTensorReader.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

using Unit = FlagshipLayerStreams::DeterministicUnit;

std::int64_t elementWidth(const std::string& dtype) { return dtype == "F32" ? 4 : 2; }

std::string shapeText(const Unit& band) {
    return std::to_string(band.rows) + "x" + std::to_string(band.cols) + " " + band.dtype;
}

TinyK3Error bandsOverflow(const std::string& name) {
    return TinyK3Error::configuration(name + ": the bands' byte count exceeds Int64.max");
}

}  // namespace

ArtifactTensorReader::Bands ArtifactTensorReader::groupBands(const std::vector<Unit>& units) {
    Bands bands;
    // A group comes into being with its first unit, so no group is empty, and entries relies on
    // that when it takes the front band.
    for (const Unit& unit : units) bands[unit.tensor].push_back(unit);
    for (auto& [name, group] : bands) {
        std::stable_sort(group.begin(), group.end(),
                         [](const Unit& a, const Unit& b) { return a.rowStart < b.rowStart; });
    }
    return bands;
}

// Copies type and columns from the first band and adds up the rows without checking the tiling;
// readTensor does that check when the tensor is read.
std::map<std::string, DeterministicTensorEntry> ArtifactTensorReader::entries(const Bands& bands) {
    std::map<std::string, DeterministicTensorEntry> table;
    for (const auto& [name, group] : bands) {
        DeterministicTensorEntry entry;
        entry.dtype = group.front().dtype;
        entry.cols = group.front().cols;
        for (const Unit& band : group) {
            entry.rows += band.rows;
            entry.bands.push_back(
                {band.offset, static_cast<std::uint64_t>(std::max<std::int64_t>(band.payloadLength, 0))});
        }
        table.emplace(name, std::move(entry));
    }
    return table;
}

void ArtifactTensorReader::registerBlob(const DeterministicBlob* blob, std::shared_ptr<const Bands> bands) {
    std::lock_guard lock(lock_);
    blobs_[blob] = std::move(bands);
}

// The key is an address, which a later blob may be given again; an entry left behind would then
// pair the new blob with the old file's bands. Forgetting an unregistered blob does nothing.
void ArtifactTensorReader::forgetBlob(const DeterministicBlob* blob) {
    std::lock_guard lock(lock_);
    blobs_.erase(blob);
}

RawTensor ArtifactTensorReader::readTensor(const std::string& name, DeterministicBlob& blob) const {
    std::shared_ptr<const Bands> layer;
    {
        // Copying the shared pointer under the lock keeps the bands alive for the whole read, even
        // if the blob is forgotten meanwhile.
        std::lock_guard lock(lock_);
        const auto found = blobs_.find(&blob);
        if (found != blobs_.end()) layer = found->second;
    }
    // Without a registration the iterator is a bare placeholder, and the test below has to look at
    // `layer` first so that it is never compared or followed.
    const auto group = layer ? layer->find(name) : Bands::const_iterator{};
    if (!layer || group == layer->end() || group->second.empty()) {
        throw TinyK3Error::missingTensor(name + " (in " + blob.path() + ")");
    }
    const std::vector<Unit>& bands = group->second;
    const Unit& first = bands.front();
    const std::int64_t width = elementWidth(first.dtype);

    std::int64_t rows = 0;
    std::int64_t slack = 0;
    for (const Unit& band : bands) {
        if (band.cols != first.cols || band.dtype != first.dtype) {
            throw TinyK3Error::configuration(name + ": band " + std::to_string(band.index) + " is " + shapeText(band) +
                                             ", " + "the first band is " + shapeText(first));
        }
        if (band.rowStart != rows) {
            throw TinyK3Error::configuration(name + ": band " + std::to_string(band.index) + " starts at row " +
                                             std::to_string(band.rowStart) + ", expected " + std::to_string(rows) +
                                             " " + "— the bands do not tile the tensor");
        }
        const auto payload = checkedMultiply(checkedMultiply(band.rows, band.cols), width);
        if (!payload || *payload != band.payloadLength) {
            throw TinyK3Error::configuration(name + ": band " + std::to_string(band.index) + " declares " +
                                             std::to_string(band.payloadLength) + " payload bytes for " +
                                             shapeText(band));
        }
        const auto next = checkedAdd(rows, band.rows);
        if (!next) throw bandsOverflow(name);
        rows = *next;
        // Ends up as the largest number of stored bytes by which any band exceeds its payload, or
        // zero.
        slack = std::max(slack, band.length - band.payloadLength);
    }
    const auto tensorBytes = checkedMultiply(checkedMultiply(rows, first.cols), width);
    if (!tensorBytes) throw bandsOverflow(name);
    // Whole extents are read only for a coded blob with such surplus; otherwise each read covers
    // exactly the payload.
    const bool wholeExtents = readStoredExtents_ && blob.isCoded() && slack > 0;

    RawTensor tensor =
        RawTensor::allocate(name, rows, first.cols, first.dtype == "F32" ? tensor::float32 : tensor::bfloat16);
    std::vector<unsigned char> surplus;
    // Ascending row order matters here: a whole extent read in place can spill over the start of
    // the next band, and that band's own read then overwrites the spill.
    for (const Unit& band : bands) {
        const auto position = static_cast<std::uint64_t>(band.rowStart * first.cols * width);
        const auto payload = static_cast<std::uint64_t>(band.payloadLength);
        const std::uint64_t length =
            wholeExtents ? static_cast<std::uint64_t>(std::max(band.length, band.payloadLength)) : payload;
        // Take 16-byte rows and bands of 3 and 2 rows, 80 bytes in all. The first, with a 64-byte
        // extent, ends at 64 and is read in place. The second starts at 48 with a 48-byte extent,
        // would end at 96, and so goes through the side buffer, from which only its 32 payload
        // bytes are copied.
        if (position + length <= static_cast<std::uint64_t>(*tensorBytes)) {
            blob.readBand(tensor.data() + position, length, band.offset);
        } else {
            // The band's stored extent runs past the tensor's block: read it aside, keep the payload.
            surplus.resize(static_cast<std::size_t>(length));
            blob.readBand(surplus.data(), length, band.offset);
            std::memcpy(tensor.data() + position, surplus.data(), static_cast<std::size_t>(payload));
        }
        // Counts the payload even when the longer extent was read, so the total does not depend on
        // the read mode.
        blob.noteBytesRead(payload);
    }
    return tensor;
}

}  // namespace corvane

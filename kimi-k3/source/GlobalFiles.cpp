// The global files of a translated artifact: their standard names, the choice of a coded reader
// for each, and the three vectors of "final.bin".
#include <cstring>
#include <filesystem>
#include <string_view>

#include "kimi-k3/source/ArtifactWeightSource.hpp"
#include "kimi-k3/source/RowAddressedBlob.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/RawTensor.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "verification/filesystem/OwnedDescriptor.hpp"
#include "weight-coding/format/CodedRegionFormat.hpp"

namespace corvane {

// With coded set, the extension is appended to the whole name, after ".bin". It is the same
// constant that openGlobalCodedReader tests for, so paths built here pass its name check when both
// get the same flag.
ArtifactWeightSource::GlobalFiles ArtifactWeightSource::GlobalFiles::standard(const std::string& globalsDirectory,
                                                                              bool coded) {
    const std::string suffix = coded ? std::string(CodedRegionFormat::fileExtension) : std::string();
    const std::filesystem::path folder(globalsDirectory);
    return {(folder / ("embed_tokens.bin" + suffix)).string(), (folder / ("lm_head.bin" + suffix)).string(),
            (folder / ("final.bin" + suffix)).string()};
}

// Null means the file is read without a coded reader. That is the result for an uncoded container,
// and for a coded one when the caller passes no decode resources. The name check comes first, so a
// mismatched path throws even where null would have been returned.
std::shared_ptr<CodedRangeReader> ArtifactWeightSource::openGlobalCodedReader(
    const std::string& path, bool coded, const CodedDecodeResources* decodeResources, const ModelFileAccess& access,
    const TileDigestPolicy& digestPolicy) {
    // Only the path's ending is tested here, before the file is opened.
    const bool suffixed = std::string_view(path).ends_with(CodedRegionFormat::fileExtension);
    if (suffixed != coded) {
        throw TinyK3Error::configuration(path + " is " + (suffixed ? "" : "not ") + "a coded-region file, but the " +
                                         "layer manifests describe " + (coded ? "a coded" : "an uncoded") + " " +
                                         "container");
    }
    if (!coded || decodeResources == nullptr) return nullptr;
    const OwnedDescriptor descriptor(access.openOrDefault(path));
    // The digest policy chosen here also decides read sizes later: readFinalVectors asks for whole
    // units when the reader verifies group digests.
    return std::make_shared<CodedRangeReader>(descriptor.get(), path, *decodeResources, CodedReadPath::deterministic,
                                              digestPolicy.verifiesEveryLoad() ? CodedDigestPolicy::verifyGroupDigests
                                                                               : CodedDigestPolicy::frameChecksumsOnly);
}

std::array<tensor::array, 3> ArtifactWeightSource::readFinalVectors(
    const std::string& path, std::int64_t hiddenSize, const ModelFileAccess& access,
    const SuccessfulReadObserver& observer, const std::shared_ptr<CodedRangeReader>& codedReader,
    std::shared_ptr<ReadPipeline> pipeline) {
    // A bad width is refused before a pipeline is built or used. The overload that does the
    // reading checks again, because it can be called with reads of the caller's own.
    checkFinalVectorWidth(hiddenSize);
    if (pipeline) {
        ModelWeightReads reads(std::move(pipeline), access);
        return readFinalVectors(reads, path, hiddenSize, observer, codedReader);
    }
    // A pipeline of its own for the three small reads, when the caller runs none.
    ReadPipelineConfiguration configuration;
    // The arena has room for all three units even when each is read whole, and the queue depth
    // lets the three reads be outstanding together.
    configuration.arenaBytes = static_cast<std::int64_t>(finalFileBytes);
    configuration.queueDepth = 3;
    configuration.engine = ReadEngine::threads;
    ModelWeightReads reads(configuration, access, "the final vectors were read");
    return readFinalVectors(reads, path, hiddenSize, observer, codedReader);
}

void ArtifactWeightSource::checkFinalVectorWidth(std::int64_t hiddenSize) {
    // A BF16 value takes two bytes, so half the unit size is the widest vector that fits: a
    // 4096-byte unit would hold 2048 values. The bound also keeps 2 * hiddenSize from overflowing
    // and the later copy within one unit. Zero is accepted and gives empty vectors.
    if (hiddenSize < 0 || hiddenSize > static_cast<std::int64_t>(finalUnitBytes / 2)) {
        throw TinyK3Error::configuration("a " + std::to_string(hiddenSize) + "-wide BF16 vector does not fit one " +
                                         std::to_string(finalUnitBytes) + "-byte unit");
    }
}

// Each vector sits at the start of its own unit, at offsets 0, one unit and two units. The reads
// are submitted together and then awaited in file order, so the result's order does not depend on
// which read finishes first.
std::array<tensor::array, 3> ArtifactWeightSource::readFinalVectors(
    ModelWeightReads& reads, const std::string& path, std::int64_t hiddenSize, const SuccessfulReadObserver& observer,
    const std::shared_ptr<CodedRangeReader>& codedReader) {
    checkFinalVectorWidth(hiddenSize);
    const auto vectorBytes = static_cast<std::uint64_t>(2 * hiddenSize);
    // The offsets below are computed from the unit size and not taken from the file, so they are
    // right only for a file of exactly three units. Longer files are refused as well as shorter
    // ones.
    const auto threeUnits = [](std::uint64_t size) {
        if (size != finalFileBytes) {
            throw TinyK3Error::configuration("final.bin is " + std::to_string(size) + " bytes; three " +
                                             std::to_string(finalUnitBytes) + "-byte units is " +
                                             std::to_string(finalFileBytes) + ". " +
                                             "The three-tensor reading of this file does not hold.");
        }
    };
    (void)reads.file(path, admitGlobalFile(codedReader.get(), threeUnits), codedReader);
    const bool wholeUnits = codedReader && codedReader->digestPolicy() == CodedDigestPolicy::verifyGroupDigests;
    // Without group digests only the vector's own bytes are requested. The minimum of 1 keeps the
    // length above zero for a zero width, although nothing is submitted in that case.
    const std::uint64_t readBytes = std::max<std::uint64_t>(wholeUnits ? finalUnitBytes : vectorBytes, 1);
    std::vector<ModelWeightReads::Read> units;
    for (std::uint64_t k = 0; k < 3; ++k) units.push_back({path, finalUnitBytes * k, readBytes});
    // A zero width leaves this list empty, so the loop below must test the width before it indexes
    // a ticket.
    const std::vector<ReadTicket> tickets = hiddenSize > 0 ? reads.submit(units) : std::vector<ReadTicket>{};
    std::array<tensor::array, 3> vectors{tensor::array(0.0f), tensor::array(0.0f), tensor::array(0.0f)};
    for (std::size_t k = 0; k < 3; ++k) {
        // A unit read whole (for its group digests) keeps only its vector.
        RawTensor vector = RawTensor::allocate(path, 1, hiddenSize, tensor::bfloat16);
        if (hiddenSize > 0) {
            const std::span<std::byte> bytes = tickets[k].wait();
            // The span may cover a whole unit while the tensor has room for the vector alone, so
            // the copy is bounded by vectorBytes: a width of 4 copies 8 bytes.
            std::memcpy(vector.data(), bytes.data(), static_cast<std::size_t>(vectorBytes));
        }
        // The observer hears of a vector only after its bytes have been waited for and copied. It
        // is told the vector's size, not the larger size of a whole-unit read, and a zero width
        // reports 0.
        if (observer) observer(vectorBytes);
        vectors[k] = tensor::flatten(vector.take(false));
        vectors[k].eval();
    }
    return vectors;
}

}  // namespace corvane

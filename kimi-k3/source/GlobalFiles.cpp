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

ArtifactWeightSource::GlobalFiles ArtifactWeightSource::GlobalFiles::standard(const std::string& globalsDirectory,
                                                                              bool coded) {
    const std::string suffix = coded ? std::string(CodedRegionFormat::fileExtension) : std::string();
    const std::filesystem::path folder(globalsDirectory);
    return {(folder / ("embed_tokens.bin" + suffix)).string(), (folder / ("lm_head.bin" + suffix)).string(),
            (folder / ("final.bin" + suffix)).string()};
}

std::shared_ptr<CodedRangeReader> ArtifactWeightSource::openGlobalCodedReader(
    const std::string& path, bool coded, const CodedDecodeResources* decodeResources, const ModelFileAccess& access,
    const TileDigestPolicy& digestPolicy) {
    const bool suffixed = std::string_view(path).ends_with(CodedRegionFormat::fileExtension);
    if (suffixed != coded) {
        throw TinyK3Error::configuration(path + " is " + (suffixed ? "" : "not ") + "a coded-region file, but the " +
                                         "layer manifests describe " + (coded ? "a coded" : "an uncoded") + " " +
                                         "container");
    }
    if (!coded || decodeResources == nullptr) return nullptr;
    const OwnedDescriptor descriptor(access.openOrDefault(path));
    return std::make_shared<CodedRangeReader>(descriptor.get(), path, *decodeResources, CodedReadPath::deterministic,
                                              digestPolicy.verifiesEveryLoad() ? CodedDigestPolicy::verifyGroupDigests
                                                                               : CodedDigestPolicy::frameChecksumsOnly);
}

std::array<tensor::array, 3> ArtifactWeightSource::readFinalVectors(
    const std::string& path, std::int64_t hiddenSize, const ModelFileAccess& access,
    const SuccessfulReadObserver& observer, const std::shared_ptr<CodedRangeReader>& codedReader,
    std::shared_ptr<ReadPipeline> pipeline) {
    if (hiddenSize < 0 || hiddenSize > static_cast<std::int64_t>(finalUnitBytes / 2)) {
        throw TinyK3Error::configuration("a " + std::to_string(hiddenSize) + "-wide BF16 vector does not fit one " +
                                         std::to_string(finalUnitBytes) + "-byte unit");
    }
    const auto vectorBytes = static_cast<std::uint64_t>(2 * hiddenSize);
    OwnedDescriptor descriptor(access.openOrDefault(path));
    std::uint64_t size = fileSizeOf(descriptor.get(), path);
    if (codedReader) {
        checkCodedStoredSize(path, size, *codedReader);
        size = codedReader->decodedBytes();
    }
    if (size != finalFileBytes) {
        throw TinyK3Error::configuration("final.bin is " + std::to_string(size) + " bytes; three " +
                                         std::to_string(finalUnitBytes) + "-byte units is " +
                                         std::to_string(finalFileBytes) + ". " +
                                         "The three-tensor reading of this file does not hold.");
    }
    if (!pipeline) {
        // A pipeline of its own for the three small reads, when the caller runs none.
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = static_cast<std::int64_t>(finalFileBytes);
        configuration.queueDepth = 3;
        configuration.engine = ReadEngine::threads;
        pipeline = std::make_shared<ReadPipeline>(configuration);
    }
    const ReadFileId file = pipeline->openFile(descriptor.release(), path, codedReader, access.checkOf(path));
    const bool wholeUnits = codedReader && codedReader->digestPolicy() == CodedDigestPolicy::verifyGroupDigests;
    const std::uint64_t readBytes = wholeUnits ? finalUnitBytes : vectorBytes;
    std::vector<ReadRequest> requests;
    for (std::uint64_t k = 0; k < 3; ++k) {
        requests.push_back(
            {file, finalUnitBytes * k, std::max<std::uint64_t>(readBytes, 1), 0, ReadKind::dense, false});
    }
    const std::vector<ReadTicket> tickets = hiddenSize > 0 ? pipeline->submit(requests) : std::vector<ReadTicket>{};
    std::array<tensor::array, 3> vectors{tensor::array(0.0f), tensor::array(0.0f), tensor::array(0.0f)};
    for (std::size_t k = 0; k < 3; ++k) {
        // A unit read whole (for its group digests) keeps only its vector.
        RawTensor vector = RawTensor::allocate(path, 1, hiddenSize, tensor::bfloat16);
        if (hiddenSize > 0) {
            const std::span<std::byte> bytes = tickets[k].wait();
            std::memcpy(vector.data(), bytes.data(), static_cast<std::size_t>(vectorBytes));
        }
        if (observer) observer(vectorBytes);
        vectors[k] = tensor::flatten(vector.take(false));
        vectors[k].eval();
    }
    return vectors;
}

}  // namespace corvane

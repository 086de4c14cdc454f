// Reads one dense tensor of a translated K3 artifact's layer file: the tensor's bands as the
// layer manifest lists them, checked to tile the tensor (same columns and type, consecutive row
// starts, payload = rows x cols x element bytes), read in row order into one block. The source
// registers each layer file it opens with the layer's bands; the read-ahead stager and the decode
// thread both read through this one reader, each blob on one thread at a time.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kimi-k3/streams/FlagshipLayerStreams.hpp"
#include "model-weights/deterministic/DeterministicTensorReader.hpp"

namespace corvane {

class ArtifactTensorReader final : public DeterministicTensorReader {
public:
    using Bands = std::map<std::string, std::vector<FlagshipLayerStreams::DeterministicUnit>>;

    // `readStoredExtents`: a coded artifact whose reader checks group digests; each band is then
    // read over its whole stored extent so that every group it covers is checked.
    explicit ArtifactTensorReader(bool readStoredExtents) : readStoredExtents_(readStoredExtents) {}

    // The units grouped by tensor, each group in ascending row start (manifest order among equals).
    static Bands groupBands(const std::vector<FlagshipLayerStreams::DeterministicUnit>& units);
    // The blob's tensor table for DeterministicBlob::open: type, shape and payload bands.
    static std::map<std::string, DeterministicTensorEntry> entries(const Bands& bands);

    void registerBlob(const DeterministicBlob* blob, std::shared_ptr<const Bands> bands);
    void forgetBlob(const DeterministicBlob* blob);

    // Throws TinyK3Error missingTensor ("<name> (in <path>)"), configuration for bands that do not
    // tile the tensor, or the read's error; adds each band's payload to the blob's count.
    RawTensor readTensor(const std::string& name, DeterministicBlob& blob) const override;

private:
    const bool readStoredExtents_;
    mutable std::mutex lock_;
    std::map<const DeterministicBlob*, std::shared_ptr<const Bands>> blobs_;
};

}  // namespace corvane

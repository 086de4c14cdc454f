// The seam through which dense tensors are read out of a deterministic blob: the K3 weight source
// decodes bands with it on the decode thread, and the read-ahead stager on its own thread. The
// plain-band reader is the production form for blobs whose bands are stored as they are.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "model-weights/deterministic/DeterministicBlob.hpp"
#include "model-weights/deterministic/RawTensor.hpp"

namespace corvane {

class DeterministicTensorReader {
public:
    virtual ~DeterministicTensorReader() = default;
    // The named tensor of `blob` in a new block; adds the bytes read to the blob's count. Throws
    // for an unknown name, inconsistent bands or a failed read. Safe from any thread.
    virtual RawTensor readTensor(const std::string& name, DeterministicBlob& blob) const = 0;
};

// Reads plain bands with whole positional reads (interruptions retried, a short read an error),
// one after another into the tensor's block. Errors: TinyK3Error missingTensor for an unknown
// name, configuration when the bands do not add up to the tensor's bytes; StorageCoreError for
// a failed or short read.
// With a recycler, tensors are read into recycled blocks where it has them.
class PlainBandReader final : public DeterministicTensorReader {
public:
    explicit PlainBandReader(std::shared_ptr<RawTensorBlockRecycler> recycler = nullptr)
        : recycler_(std::move(recycler)) {}
    RawTensor readTensor(const std::string& name, DeterministicBlob& blob) const override;

private:
    std::shared_ptr<RawTensorBlockRecycler> recycler_;
};

}  // namespace corvane

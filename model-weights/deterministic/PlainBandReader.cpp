/*
 * Looks a tensor up in the blob, allocates its block, checks the bands against its size and then
 * fills it band by band.
 */
#include <string>

#include "model-config/k3/TinyK3Error.hpp"
#include "model-weights/deterministic/DeterministicTensorReader.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

RawTensor PlainBandReader::readTensor(const std::string& name, DeterministicBlob& blob) const {
    const DeterministicTensorEntry* entry = blob.entry(name);
    if (entry == nullptr) throw TinyK3Error::missingTensor(name);
    RawTensor tensor = RawTensor::allocate(name, entry->rows, entry->cols,
                                           entry->dtype == "F32" ? tensor::float32 : tensor::bfloat16, recycler_);

    // An overflowing sum leaves this empty and is refused like a mismatch. Agreement with the
    // block's size before the first read is what keeps the writes below inside the block.
    std::optional<std::uint64_t> bandBytes = 0;
    for (const DeterministicBand& band : entry->bands) bandBytes = checkedAdd(bandBytes, band.length);
    const auto tensorBytes = static_cast<std::uint64_t>(tensor.byteCount());
    if (!bandBytes || *bandBytes != tensorBytes) {
        throw TinyK3Error::configuration("the bands of deterministic tensor '" + name + "' in " + blob.path() +
                                         " do not hold its " + std::to_string(tensorBytes) + " bytes");
    }

    std::uint64_t filled = 0;
    // In a 4800-byte tensor, bands of 4096 and 704 bytes land at 0 and 4096. A band is counted
    // only after its read succeeded, so a failure leaves the earlier ones counted.
    for (const DeterministicBand& band : entry->bands) {
        blob.readBand(tensor.data() + filled, band.length, band.offset);
        blob.noteBytesRead(band.length);
        filled += band.length;
    }
    return tensor;
}

}  // namespace corvane

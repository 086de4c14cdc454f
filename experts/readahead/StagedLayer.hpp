// The dense tensors of one layer read ahead by the stager, with the bytes read for them. Handed to
// the decode thread, which takes each tensor at most once and releases the rest when the layer is
// done.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "model-weights/deterministic/RawTensor.hpp"

namespace corvane {

struct StagedLayer {
    std::int64_t layer = 0;
    std::uint64_t bytesRead = 0;            // the tensors' bytes its reads brought
    bool byteAccountingOverflowed = false;  // that count saturated
    std::map<std::string, RawTensor> tensors;

    // Removes and returns the named tensor, if the layer holds it.
    std::optional<RawTensor> removeTensor(const std::string& name);
    // Frees every block still owned and empties the map; the bytes freed (saturating).
    std::uint64_t release() noexcept;
    // The bytes of the tensors that still own a block (saturating).
    std::uint64_t ownedBytes() const noexcept;
};

}  // namespace corvane

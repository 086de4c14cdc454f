/*
 * Turns a layer's manifest units into the tensor list its dense reads are built from, without
 * reading any file. Units are grouped by tensor name and sorted by row start, then each requested
 * name is looked up and its group is checked and folded into one tensor with its byte ranges.
 * Sorting has to come first, because the check expects each band to start where the previous one
 * ended. A refused band throws, so a caller gets the whole list or nothing.
 */
#include "kimi-k3/source/ArtifactDenseLayout.hpp"

#include <algorithm>

#include "model-config/k3/TinyK3Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

using Unit = FlagshipLayerStreams::DeterministicUnit;

// Any type string other than "F32" counts as two bytes an element, and tensorOf labels such
// tensors bfloat16, so the two choices have to change together.
std::int64_t elementWidth(const std::string& dtype) { return dtype == "F32" ? 4 : 2; }

std::string shapeText(const Unit& band) {
    return std::to_string(band.rows) + "x" + std::to_string(band.cols) + " " + band.dtype;
}

TinyK3Error bandsOverflow(const std::string& name) {
    return TinyK3Error::configuration(name + ": the bands' byte count exceeds Int64.max");
}

// Needs a non-empty group: the first band sets the type and column count that the others must
// match.
DenseLayerReads::Tensor tensorOf(const std::string& name, const std::vector<Unit>& bands) {
    const Unit& first = bands.front();
    const std::int64_t width = elementWidth(first.dtype);
    std::int64_t rows = 0;
    DenseLayerReads::Tensor tensor;
    tensor.name = name;
    tensor.dtype = first.dtype == "F32" ? tensor::float32 : tensor::bfloat16;
    tensor.cols = first.cols;
    for (const Unit& band : bands) {
        if (band.cols != first.cols || band.dtype != first.dtype) {
            throw TinyK3Error::configuration(name + ": band " + std::to_string(band.index) + " is " + shapeText(band) +
                                             ", " + "the first band is " + shapeText(first));
        }
        // Here rows is the number of rows covered so far, so a gap or an overlap fails: after a
        // band holding rows 0 to 2, the next must start at 3.
        if (band.rowStart != rows) {
            throw TinyK3Error::configuration(name + ": band " + std::to_string(band.index) + " starts at row " +
                                             std::to_string(band.rowStart) + ", expected " + std::to_string(rows) +
                                             " " + "— the bands do not tile the tensor");
        }
        // A 3x4 F32 band must declare 3 x 4 x 4 = 48 bytes; an overflowing product is refused in
        // the same way.
        const auto payload = checkedMultiply(checkedMultiply(band.rows, band.cols), width);
        if (!payload || *payload != band.payloadLength) {
            throw TinyK3Error::configuration(name + ": band " + std::to_string(band.index) + " declares " +
                                             std::to_string(band.payloadLength) + " payload bytes for " +
                                             shapeText(band));
        }
        const auto next = checkedAdd(rows, band.rows);
        if (!next) throw bandsOverflow(name);
        rows = *next;
        // Keeps both lengths: the payload, and the stored extent, which is never shorter than the
        // payload even if the manifest's length is.
        tensor.bands.push_back({band.offset, static_cast<std::uint64_t>(band.payloadLength),
                                static_cast<std::uint64_t>(std::max(band.length, band.payloadLength))});
    }
    // Each band's bytes can fit while their total does not, so the whole tensor is checked as
    // well.
    if (!checkedMultiply(checkedMultiply(rows, first.cols), width)) throw bandsOverflow(name);
    tensor.rows = rows;
    return tensor;
}

}  // namespace

ArtifactDenseLayout::Bands ArtifactDenseLayout::groupBands(const std::vector<Unit>& units) {
    Bands bands;
    for (const Unit& unit : units) bands[unit.tensor].push_back(unit);
    for (auto& [name, group] : bands) {
        std::stable_sort(group.begin(), group.end(),
                         [](const Unit& a, const Unit& b) { return a.rowStart < b.rowStart; });
    }
    return bands;
}

std::vector<DenseLayerReads::Tensor> ArtifactDenseLayout::tensors(const Bands& bands,
                                                                  const std::vector<std::string>& names,
                                                                  const std::string& path) {
    std::vector<DenseLayerReads::Tensor> tensors;
    tensors.reserve(names.size());
    for (const std::string& name : names) {
        const auto group = bands.find(name);
        if (group == bands.end() || group->second.empty()) {
            throw TinyK3Error::missingTensor(name + " (in " + path + ")");
        }
        tensors.push_back(tensorOf(name, group->second));
    }
    return tensors;
}

}  // namespace corvane

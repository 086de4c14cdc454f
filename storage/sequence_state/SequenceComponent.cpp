/*
 * Maps a dtype name to its element size and builds components that have passed their checks. The
 * constructor goes in a fixed order: name, dtype, row shape, then the row's byte count, which
 * needs both the element size and a tested shape. The first broken rule throws, so no constructed
 * component keeps a size of zero.
 */
#include "storage/sequence_state/SequenceComponent.hpp"

#include "storage/sequence_state/SequenceNames.hpp"
#include "storage/sequence_state/SequenceOverflow.hpp"
#include "storage/sequence_state/SequenceStateError.hpp"

#include <array>
#include <utility>

namespace corvane {

std::optional<std::int64_t> sequenceElementBytes(std::string_view dtype) {
    struct Entry {
        std::string_view dtype;
        std::int64_t bytes;
    };
    static constexpr std::array<Entry, 8> table{{{"bool", 1},
                                                 {"uint8", 1},
                                                 {"float16", 2},
                                                 {"bfloat16", 2},
                                                 {"int32", 4},
                                                 {"uint32", 4},
                                                 {"float32", 4},
                                                 {"int64", 8}}};
    // The match is exact and case-sensitive, so "Float32" finds nothing.
    for (const auto& entry : table) {
        if (entry.dtype == dtype) return entry.bytes;
    }
    return std::nullopt;
}

SequenceComponent::SequenceComponent(std::string name, std::string dtype, std::vector<std::int64_t> rowShape)
    : name_(std::move(name)), dtype_(std::move(dtype)), rowShape_(std::move(rowShape)) {
    checkSequenceName(name_, "component name", "configuration");
    const auto elementBytes = sequenceElementBytes(dtype_);
    if (!elementBytes) {
        throw SequenceStateError::malformed("configuration",
                                            "component " + name_ + ": dtype '" + dtype_ + "' is not known");
    }
    elementBytes_ = *elementBytes;
    // An empty shape has to be refused here, since the product below would otherwise give it the
    // bytes of one element.
    bool shapeValid = !rowShape_.empty() && rowShape_.size() <= 8;
    for (std::int64_t size : rowShape_) shapeValid = shapeValid && size >= 1;
    if (!shapeValid) {
        throw SequenceStateError::malformed(
            "configuration",
            "component " + name_ + ": row shape " + sequenceNumberList(rowShape_) + " is not 1 to 8 positive sizes");
    }
    // The product starts at one element and takes in one size at a time: float32 with row shape
    // [2, 3] goes 4, 8, 24. As each size is at least 1 the running value never falls, so an
    // overflow at any step means the whole row does not fit.
    std::int64_t bytes = elementBytes_;
    for (std::int64_t size : rowShape_) {
        bytes = sequence_math::checkedMultiply(bytes, size, [&] {
            return "a row of component " + name_ + ", " + sequenceNumberList(rowShape_) + " x " +
                   std::to_string(elementBytes_) + " B";
        });
    }
    rowBytes_ = bytes;
}

}  // namespace corvane

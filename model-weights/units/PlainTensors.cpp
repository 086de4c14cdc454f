/*
 * Turns a blob's listed tensor into a typed record and tests it against its own dtype, shape and
 * length. admitPlainTensor reads the dtype through plainDTypeFromRawValue, multiplies out the
 * shape with overflow checks, and compares the size from elementBytes with the manifest's.
 * plainTensorMismatch later holds such a record against the dtype and shape a caller expects.
 * Failures are returned as values, not thrown.
 */
#include "model-weights/units/PlainTensors.hpp"

#include <algorithm>

#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

std::string_view rawValue(PlainDType dtype) {
    switch (dtype) {
        case PlainDType::bfloat16:
            return "BF16";
        case PlainDType::float32:
            return "F32";
        case PlainDType::int64:
            return "I64";
    }
    return "";
}

std::optional<PlainDType> plainDTypeFromRawValue(std::string_view raw, bool int64Admitted) {
    // Searches rawValue backwards, so each spelling is written in one place. An I64 that is not
    // admitted gives the same absent result as an unknown name.
    for (const PlainDType dtype : {PlainDType::bfloat16, PlainDType::float32, PlainDType::int64}) {
        if (rawValue(dtype) == raw && (int64Admitted || dtype != PlainDType::int64)) return dtype;
    }
    return std::nullopt;
}

std::uint64_t elementBytes(PlainDType dtype) {
    switch (dtype) {
        case PlainDType::bfloat16:
            return 2;
        case PlainDType::float32:
            return 4;
        case PlainDType::int64:
            return 8;
    }
    return 0;
}

PlainTensorAdmission admitPlainTensor(const BlobTensor& tensor, const std::string& reference, std::uint64_t fileBytes,
                                      const PlainTensorRules& rules) {
    // Filled before any rule is checked, so a refused admission still carries the record. bfloat16
    // only holds the place until the dtype is known.
    PlainTensorAdmission admission{.record = {.tensor = tensor.tensor,
                                              .reference = reference,
                                              .fileBytes = fileBytes,
                                              .dtype = PlainDType::bfloat16,
                                              .shape = tensor.shape,
                                              .offset = tensor.offset,
                                              .bytes = tensor.bytes},
                                   .fault = std::nullopt,
                                   .refusal = std::nullopt};
    const auto refuse = [&](PlainTensorFault fault, std::string text) {
        admission.fault = fault;
        admission.refusal = tensor.tensor + " " + std::move(text);
        return admission;
    };
    const std::optional<PlainDType> dtype = plainDTypeFromRawValue(tensor.dtype, rules.int64Admitted);
    if (!dtype) return refuse(PlainTensorFault::dtype, "has unsupported plain dtype '" + tensor.dtype + "'");
    admission.record.dtype = *dtype;
    const std::vector<std::int64_t>& shape = tensor.shape;
    // An empty shape, a scalar, is refused as well. Dimensions of at least 1 make the cast to
    // unsigned below keep their value.
    if (shape.empty() || std::any_of(shape.begin(), shape.end(), [](std::int64_t d) { return d < 1; })) {
        return refuse(PlainTensorFault::shape, "has invalid shape " + shapeText(shape));
    }
    // The product is kept as an optional and tested once after the loop. Shape {2, 3} gives 6
    // elements, which as F32 require 24 bytes.
    std::optional<std::uint64_t> elements = 1;
    for (const std::int64_t dimension : shape)
        elements = checkedMultiply(elements, static_cast<std::uint64_t>(dimension));
    if (!elements) return refuse(PlainTensorFault::overflow, "shape overflows UInt64");
    const std::optional<std::uint64_t> required = checkedMultiply(*elements, elementBytes(*dtype));
    // A byte size too large for 64 bits counts as a length fault, not as overflow: 2^62 elements
    // of I64 would need 2^65 bytes, and the text then shows 2^64 - 1.
    if (!required || *required != tensor.bytes) {
        return refuse(PlainTensorFault::length, std::string(rawValue(*dtype)) + shapeText(shape) + " requires " +
                                                    std::to_string(required.value_or(UINT64_MAX)) +
                                                    " bytes, manifest says " + std::to_string(tensor.bytes));
    }
    const std::optional<std::uint64_t> end = checkedAdd(tensor.offset, tensor.bytes);
    // An absent end means offset + bytes passed 64 bits, which is past any file.
    if (rules.rangeChecked && (!end || *end > fileBytes)) {
        return refuse(PlainTensorFault::range, "range runs past its " + std::to_string(fileBytes) + "-byte blob");
    }
    return admission;
}

std::optional<std::string> plainTensorMismatch(const std::string& name, const PlainTensorRecord& record,
                                               PlainDType dtype, const std::vector<std::int64_t>& shape) {
    // Shapes must match dimension by dimension: {1, 4} is not {4}, though both hold four elements.
    if (record.dtype == dtype && record.shape == shape) return std::nullopt;
    return name + " is " + std::string(rawValue(record.dtype)) + shapeText(record.shape) + ", expected " +
           std::string(rawValue(dtype)) + shapeText(shape);
}

}  // namespace corvane

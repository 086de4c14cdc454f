// The plain (unquantized) tensors a unit's blobs hold: their element types as manifests write them,
// the record of where each lies, and the rule every family's unit keeps for one: a known element
// type, a shape of positive dimensions whose byte size fits in 64 bits and equals the manifest's
// length. Each family throws its own error with the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model-weights/units/BlobTensors.hpp"

namespace corvane {

enum class PlainDType { bfloat16, float32, int64 };

// "BF16", "F32" or "I64".
std::string_view rawValue(PlainDType dtype);
// The element type `raw` names exactly; I64 only where `int64Admitted`.
std::optional<PlainDType> plainDTypeFromRawValue(std::string_view raw, bool int64Admitted = false);
// 2, 4 or 8.
std::uint64_t elementBytes(PlainDType dtype);

// One plain tensor of a blob: the file `reference` names (of `fileBytes` bytes) and its bytes there.
struct PlainTensorRecord {
    std::string tensor;
    std::string reference;
    std::uint64_t fileBytes = 0;
    PlainDType dtype = PlainDType::bfloat16;
    std::vector<std::int64_t> shape;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const PlainTensorRecord&, const PlainTensorRecord&) = default;
};

struct PlainTensorRules {
    bool int64Admitted = false;
    // The tensor's range must lie inside its file: "<tensor> range runs past its <n>-byte blob".
    bool rangeChecked = false;
};

// The rules of admitPlainTensor, in the order they are checked.
enum class PlainTensorFault { dtype, shape, overflow, length, range };

struct PlainTensorAdmission {
    // The dtype is the tensor's from the shape rule on.
    PlainTensorRecord record;
    std::optional<PlainTensorFault> fault;
    // The first rule the tensor breaks: "<tensor> has unsupported plain dtype '<dtype>'", "<tensor>
    // has invalid shape <shape>", "<tensor> shape overflows UInt64", "<tensor> <DTYPE><shape>
    // requires <n> bytes, manifest says <bytes>" (n saturated at 2^64 - 1), then the range rule.
    std::optional<std::string> refusal;
};

// The record of `tensor`, one tensor of the blob at `reference` of `fileBytes` bytes, under `rules`.
PlainTensorAdmission admitPlainTensor(const BlobTensor& tensor, const std::string& reference, std::uint64_t fileBytes,
                                      const PlainTensorRules& rules);

// "<name> is <DTYPE><shape>, expected <DTYPE><shape>" when `record` is not of `dtype` and `shape`;
// absent when it is.
std::optional<std::string> plainTensorMismatch(const std::string& name, const PlainTensorRecord& record,
                                               PlainDType dtype, const std::vector<std::int64_t>& shape);

}  // namespace corvane

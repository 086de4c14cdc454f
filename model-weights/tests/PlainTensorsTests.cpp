// A blob's plain tensor admitted as a record, or refused with the first rule it breaks and its text;
// the element types as manifests name them.
#include "model-weights/units/PlainTensors.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvane {
namespace {

// One tensor as a manifest describes it, the rules it is held against and the expected outcome. A
// case that should be admitted leaves both fault and refusal empty; a refused one gives both.
struct PlainCase {
    const char* name;
    std::string dtype;
    std::vector<std::int64_t> shape;
    std::uint64_t offset;
    std::uint64_t bytes;
    PlainTensorRules rules;
    std::optional<PlainTensorFault> fault;
    std::optional<std::string> refusal;
};

TEST(PlainTensors, AdmitsATensorOrNamesTheFirstRuleItBreaks) {
    // The range cases are measured against this length: 48 + 16 ends exactly at 64 and is
    // admitted, while 60 + 8 ends at 68 and is refused when the range is checked.
    constexpr std::uint64_t fileBytes = 64;
    // Each of these two rule sets turns on one option. The cases with {} have neither, so they
    // refuse I64 and let a range run past the blob.
    const PlainTensorRules ranged{.rangeChecked = true};
    const PlainTensorRules tables{.int64Admitted = true};
    // The two large shapes fail at different steps. 4294967296 squared is 2^64 elements, which no
    // 64-bit count holds, so the fault is overflow. 4611686018427387904 is 2^62 elements, which
    // still fits, but at 4 bytes each it needs 2^64, so the requirement is held at
    // 18446744073709551615 and the length rule refuses it. In the last case UINT64_MAX - 3 plus 8
    // wraps round to 4, which a plain comparison with 64 would accept.
    const std::vector<PlainCase> cases{
        {"a BF16 vector", "BF16", {4}, 8, 8, {}, std::nullopt, std::nullopt},
        {"an F32 matrix inside its blob", "F32", {2, 2}, 48, 16, ranged, std::nullopt, std::nullopt},
        {"an I64 table where tables are admitted", "I64", {2, 3}, 0, 48, tables, std::nullopt, std::nullopt},
        {"an I64 table elsewhere",
         "I64",
         {2, 3},
         0,
         48,
         {},
         PlainTensorFault::dtype,
         "t has unsupported plain dtype 'I64'"},
        {"a lower-case dtype", "bf16", {4}, 0, 8, {}, PlainTensorFault::dtype, "t has unsupported plain dtype 'bf16'"},
        {"no dimensions", "BF16", {}, 0, 2, {}, PlainTensorFault::shape, "t has invalid shape []"},
        {"a zero dimension", "BF16", {3, 0}, 0, 0, {}, PlainTensorFault::shape, "t has invalid shape [3, 0]"},
        {"elements past 64 bits",
         "BF16",
         {4294967296, 4294967296},
         0,
         8,
         {},
         PlainTensorFault::overflow,
         "t shape overflows UInt64"},
        {"bytes past 64 bits (the requirement saturates)",
         "F32",
         {4611686018427387904},
         0,
         8,
         {},
         PlainTensorFault::length,
         "t F32[4611686018427387904] requires 18446744073709551615 bytes, manifest says 8"},
        {"a length the shape does not give",
         "BF16",
         {4},
         0,
         6,
         {},
         PlainTensorFault::length,
         "t BF16[4] requires 8 bytes, manifest says 6"},
        {"past the blob's end",
         "BF16",
         {4},
         60,
         8,
         ranged,
         PlainTensorFault::range,
         "t range runs past its 64-byte blob"},
        {"past the blob's end, unchecked", "BF16", {4}, 60, 8, {}, std::nullopt, std::nullopt},
        {"an offset whose end wraps",
         "BF16",
         {4},
         UINT64_MAX - 3,
         8,
         ranged,
         PlainTensorFault::range,
         "t range runs past its 64-byte blob"},
    };
    const std::string tensor = "t";
    for (const PlainCase& c : cases) {
        const BlobTensor blob{tensor, c.dtype, c.shape, c.offset, c.bytes};
        const PlainTensorAdmission admitted = admitPlainTensor(blob, "unit/blob.bin", fileBytes, c.rules);
        EXPECT_EQ(admitted.fault, c.fault) << c.name;
        EXPECT_EQ(admitted.refusal, c.refusal) << c.name;
        // The record is compared only for admitted tensors. The second argument of
        // plainDTypeFromRawValue is true because the I64 table is among them.
        if (!c.refusal) {
            EXPECT_EQ(admitted.record, (PlainTensorRecord{.tensor = "t",
                                                          .reference = "unit/blob.bin",
                                                          .fileBytes = fileBytes,
                                                          .dtype = *plainDTypeFromRawValue(c.dtype, true),
                                                          .shape = c.shape,
                                                          .offset = c.offset,
                                                          .bytes = c.bytes}))
                << c.name;
        }
    }
}

TEST(PlainTensors, ARecordOfAnotherTypeOrShapeIsNamedWithBoth) {
    PlainTensorRecord record;
    record.dtype = PlainDType::float32;
    record.shape = {2, 3};
    EXPECT_EQ(plainTensorMismatch("t", record, PlainDType::float32, {2, 3}), std::nullopt);
    EXPECT_EQ(plainTensorMismatch("t", record, PlainDType::bfloat16, {2, 3}), "t is F32[2, 3], expected BF16[2, 3]");
    // Both shapes hold 6 elements, so equal size is not enough: the dimensions must match in
    // order. The tensor's name is carried into the text as given.
    EXPECT_EQ(plainTensorMismatch("layers.0.t", record, PlainDType::float32, {3, 2}),
              "layers.0.t is F32[2, 3], expected F32[3, 2]");
}

TEST(PlainTensors, ElementTypesRoundTripTheirManifestNames) {
    // The true admits I64 as a name; without that argument, as checked below, the same name gives
    // no type while the other two do not depend on it here.
    for (const PlainDType dtype : {PlainDType::bfloat16, PlainDType::float32, PlainDType::int64}) {
        EXPECT_EQ(plainDTypeFromRawValue(rawValue(dtype), true), dtype);
    }
    EXPECT_EQ(plainDTypeFromRawValue("I64"), std::nullopt);
    // The name must match exactly; a trailing space is not trimmed.
    EXPECT_EQ(plainDTypeFromRawValue("F32 "), std::nullopt);
    EXPECT_EQ(elementBytes(PlainDType::bfloat16), 2u);
    EXPECT_EQ(elementBytes(PlainDType::float32), 4u);
    EXPECT_EQ(elementBytes(PlainDType::int64), 8u);
}

}  // namespace
}  // namespace corvane

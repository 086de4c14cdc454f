// Unit folder names, tensor names and the raw values of the block vocabulary.
#include <gtest/gtest.h>

#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "model-config/deepseek/DeepSeekV41Error.hpp"

namespace corvane {
namespace {

// Checks the pure naming functions, which need no artifact on disk and share no state. A unit
// folder name parses to a block family and number, these give a tensor prefix, and prefix plus raw
// value is the full tensor name. Raw values also have to map back to their enumerators, and a
// container's file name has to yield its expert projection.
TEST(V41BlockTensorNames, ParsesUnitFolderNames) {
    struct Case {
        const char* name;
        std::optional<std::pair<DeepSeekV41BlockFamily, std::int64_t>> expected;
    };
    // The number must be ASCII digits up to the end of the name and fit in 64 bits, which the run
    // of nines does not. Case matters in the family name. Padding is free: "mtp0" gives 0 and
    // "layers007" gives 7.
    const Case cases[] = {
        {"layers", std::nullopt},
        {"mtp", std::nullopt},
        {"layers3a", std::nullopt},
        {"layers-1", std::nullopt},
        {"Layers3", std::nullopt},
        {"layers99999999999999999999", std::nullopt},
        {"layers\xd9\xa0\xd9\xa1", std::nullopt},
        {"mtp0", std::make_pair(DeepSeekV41BlockFamily::draft, std::int64_t{0})},
        {"layers12", std::make_pair(DeepSeekV41BlockFamily::backbone, std::int64_t{12})},
        {"layers007", std::make_pair(DeepSeekV41BlockFamily::backbone, std::int64_t{7})},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parseBlockUnitID(c.name), c.expected) << c.name;
    }
}

// Folder names may be padded, as in layers03, but tensor names are not: block 3 gives "layers.3.".
TEST(V41BlockTensorNames, BuildsPrefixesWithoutLeadingZeros) {
    EXPECT_EQ(blockTensorPrefix(DeepSeekV41BlockFamily::backbone, 3) +
                  std::string(rawValue(DeepSeekV41BlockVector::attentionSink)),
              "layers.3.attn.attn_sink");
    EXPECT_EQ(
        blockTensorPrefix(DeepSeekV41BlockFamily::draft, 1) + std::string(rawValue(DeepSeekV41BlockVector::draftNorm)),
        "mtp.1.norm.weight");
    EXPECT_EQ(blockTensorPrefix(DeepSeekV41BlockFamily::draft, 0) +
                  std::string(rawValue(DeepSeekV41BlockMatrix::draftMainProjection)),
              "mtp.0.main_proj.weight");
}

TEST(V41BlockTensorNames, RawValuesRoundTripAndNothingElse) {
    // Walks the complete lists, so two enumerators with the same raw value would fail here: one of
    // them could not map back to itself.
    for (DeepSeekV41BlockMatrix matrix : allDeepSeekV41BlockMatrices()) {
        EXPECT_EQ(blockMatrixFromRawValue(rawValue(matrix)), matrix);
    }
    for (DeepSeekV41BlockVector vector : allDeepSeekV41BlockVectors()) {
        EXPECT_EQ(blockVectorFromRawValue(rawValue(vector)), vector);
    }
    // This name belongs to a matrix, and the vector lookup must not accept it. Dtype names below
    // match exactly, with no trimming and no change of case.
    EXPECT_EQ(blockVectorFromRawValue("attn.wq_a.weight"), std::nullopt);
    EXPECT_EQ(plainDTypeFromRawValue("BF16 "), std::nullopt);
    EXPECT_EQ(plainDTypeFromRawValue("bf16"), std::nullopt);
    EXPECT_EQ(plainDTypeFromRawValue("F32"), DeepSeekV41PlainDType::float32);
    EXPECT_EQ(plainDTypeFromRawValue("I64"), std::nullopt);
    EXPECT_EQ(rawValue(DeepSeekV41BlockVector::draftConfidence), "confidence_head.proj.weight");
}

TEST(V41BlockTensorNames, ProjectionFromContainerName) {
    // With both w1 and w2 in the name the result is the w1 projection, down. The next line shows
    // that the part before the hyphen does not matter.
    EXPECT_EQ(expertProjectionFromContainerName("experts-w1-w2.mxfp4tile"), DeepSeekV41ExpertProjection::down);
    EXPECT_EQ(expertProjectionFromContainerName("x-w3.mxfp4tile"), DeepSeekV41ExpertProjection::up);
    // Caught by hand because the content of the error is compared, not just its type.
    try {
        expertProjectionFromContainerName("expertsw1.mxfp4tile");
        // Reached only if nothing was thrown; without it a name lacking the hyphen before w1 could
        // be accepted unnoticed.
        FAIL() << "no hyphen";
    } catch (const DeepSeekV41Error& error) {
        EXPECT_EQ(error, DeepSeekV41Error(DeepSeekV41Error::Experts{
                             "expertsw1.mxfp4tile is a tile container with no source tensor and no routed-expert "
                             "projection in its name"}));
    }
}

}  // namespace
}  // namespace corvane

#include "storage/containers/EngramLayoutJSON.hpp"

#include <gtest/gtest.h>

#include "storage/testing/EngramTestHeaders.hpp"

namespace corvane {
namespace {

namespace ERP = EngramRowPageContainer;

TEST(EngramLayoutJSONTest, KeysAreFieldNamesAndDTypesAreCodes) {
    ERP::Layout layout = ERP::parseHeader(engram_test::FP8Header{}.bytes());
    nlohmann::json json = layout;
    EXPECT_EQ(json, nlohmann::json::parse(R"({
        "tableRows": 1000, "rowBase": 100, "partRows": 10, "rowValueBytes": 1024,
        "rowScaleBytes": 32, "pageBytes": 4096, "rowsPerPage": 3, "pageCount": 4,
        "firstPageOffset": 16384, "valueDType": 0, "scaleDType": 0, "scaleGroupSize": 32,
        "partIndex": 7})"));
    EXPECT_EQ(json.get<ERP::Layout>(), layout);

    ERP::AffineLayout affine = ERP::parseAffineHeader(engram_test::AffineHeader{}.bytes());
    nlohmann::json affineJSON = affine;
    EXPECT_EQ(affineJSON.size(), 17u);
    EXPECT_EQ(affineJSON["scaleDType"], 2);
    EXPECT_EQ(affineJSON["biasOffsetInPage"], 3808);
    EXPECT_EQ(affineJSON.get<ERP::AffineLayout>(), affine);
}

TEST(EngramLayoutJSONTest, UnknownCodesAndMissingKeysAreRefused) {
    nlohmann::json json = ERP::parseHeader(engram_test::FP8Header{}.bytes());
    json["valueDType"] = 3;
    EXPECT_THROW(json.get<ERP::Layout>(), std::invalid_argument);
    json.erase("valueDType");
    EXPECT_THROW(json.get<ERP::Layout>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane

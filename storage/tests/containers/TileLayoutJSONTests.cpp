/*
 * Converts tile layouts to JSON and back, pinning the stored field values as well as the equality
 * of the result, then damages one field at a time to see which exception the reader raises.
 */
#include "storage/containers/TileLayoutJSON.hpp"

#include <gtest/gtest.h>

namespace corvane {
namespace {

namespace QTC = QuantizedTileContainer;

TEST(TileLayoutJSONTest, RoundTripsAndLeavesOutAbsentValues) {
    const QTC::Layout canonical =
        QTC::validateGeometry({2048, 4096, 32, 4, TileQuantMode::mxfp4}, 4, 18446744073709551615ull,
                              TileContentKind::syntheticDeterministic, std::nullopt);
    nlohmann::json json = canonical;
    EXPECT_FALSE(json.contains("biasOffsetInTile"));
    EXPECT_FALSE(json.contains("tileDigests"));
    EXPECT_EQ(json["geometry"], nlohmann::json::parse(R"({"rows": 2048, "cols": 4096,
        "groupSize": 32, "bits": 4, "quantMode": 0, "scaleDType": 0, "scaleBlockRows": 1})"));
    EXPECT_EQ(json["seed"], 18446744073709551615ull);
    EXPECT_EQ(json.get<QTC::Layout>(), canonical);

    std::vector<QTC::TileDigest> digests{QTC::TileDigest(32, 0xab)};
    const QTC::Layout affine = QTC::validateGeometry({512, 4096, 64, 4, TileQuantMode::affine}, 1, 2,
                                                     TileContentKind::checkpointDerived, digests);
    json = affine;
    // The bias follows 1048576 packed bytes and 65536 scale bytes, two for each of the 32768
    // groups of 64.
    EXPECT_EQ(json["biasOffsetInTile"], 1114112);
    EXPECT_EQ(json["featureFlags"], 3);
    EXPECT_EQ(json["contentKind"], 1);
    EXPECT_EQ(json["geometry"]["scaleDType"], 2);
    EXPECT_EQ(json["tileDigests"][0], "q6urq6urq6urq6urq6urq6urq6urq6urq6urq6urq6s=");
    EXPECT_EQ(json.get<QTC::Layout>(), affine);
}

TEST(TileLayoutJSONTest, RefusesUnknownValuesAndBadDigests) {
    nlohmann::json json = QTC::validateGeometry({2048, 4096, 32, 4, TileQuantMode::mxfp4}, 1, 0,
                                                TileContentKind::syntheticDeterministic, std::nullopt);
    json["tileDigests"] = {"not base64!"};
    EXPECT_THROW(json.get<QTC::Layout>(), std::invalid_argument);
    // Both bad values raise the same exception type, so the digest must go first or it could hide
    // a missing quantMode check.
    json.erase("tileDigests");
    json["geometry"]["quantMode"] = 3;
    EXPECT_THROW(json.get<QTC::Layout>(), std::invalid_argument);
    // A missing key surfaces as the JSON library's own exception, unlike an unknown value.
    json["geometry"].erase("quantMode");
    EXPECT_THROW(json.get<QTC::Layout>(), nlohmann::json::exception);
}

}  // namespace
}  // namespace corvane

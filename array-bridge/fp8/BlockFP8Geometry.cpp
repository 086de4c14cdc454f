/*
 * Checks a weight's shape against its scale blocks and derives every block, group and byte count
 * from it. Rules are tested in a fixed order and the first failure throws, so later steps rely on
 * the earlier ones.
 */
#include "array-bridge/fp8/BlockFP8Geometry.hpp"

#include <limits>
#include <string>

#include "array-bridge/fp8/BlockFP8BridgeError.hpp"

namespace corvane {

BlockFP8Geometry BlockFP8Geometry::validate(std::int64_t outFeatures, std::int64_t inFeatures,
                                            std::int64_t scaleBlockRows, std::int64_t scaleBlockColumns) {
    using std::to_string;
    // Always throws, so code after a call to it runs only when the rule held.
    auto refuse = [](std::string text) { throw BlockFP8BridgeError::invalidGeometry(std::move(text)); };
    if (outFeatures < 1 || inFeatures < 1) refuse("outFeatures and inFeatures must be positive");
    // Must come before the remainders below, which would otherwise divide by zero.
    if (scaleBlockRows < 1 || scaleBlockColumns < 1) refuse("scale block dimensions must be positive");
    if (outFeatures % scaleBlockRows != 0) {
        refuse(to_string(outFeatures) + " rows do not divide into " + to_string(scaleBlockRows) + "-row blocks");
    }
    if (inFeatures % scaleBlockColumns != 0) {
        refuse(to_string(inFeatures) + " columns do not divide into " + to_string(scaleBlockColumns) +
               "-column blocks");
    }
    // Together with the previous rule this makes inFeatures a multiple of 32 too, so the group
    // divisions below are exact.
    if (scaleBlockColumns % groupSize != 0) {
        refuse("scaleBlockColumns " + to_string(scaleBlockColumns) + " is not a multiple of MLX group size " +
               to_string(groupSize));
    }
    BlockFP8Geometry g;
    g.outFeatures = outFeatures;
    g.inFeatures = inFeatures;
    g.scaleBlockRows = scaleBlockRows;
    g.scaleBlockColumns = scaleBlockColumns;
    // For 4096 x 4096 with blocks of 32 x 64 this gives 128 block rows, 64 block columns, 128
    // groups per row and 2 per block column; the compact grid takes 8192 bytes and the expanded
    // one 524288.
    g.blockRows = outFeatures / scaleBlockRows;
    g.blockColumns = inFeatures / scaleBlockColumns;
    g.groupsPerRow = inFeatures / groupSize;
    g.groupsPerBlockColumn = scaleBlockColumns / groupSize;
    if (__builtin_mul_overflow(outFeatures, inFeatures, &g.packedBytes)) refuse("packed byte count overflows Int");
    if (__builtin_mul_overflow(g.blockRows, g.blockColumns, &g.compactScaleBytes)) {
        refuse("compact scale byte count overflows Int");
    }
    if (__builtin_mul_overflow(outFeatures, g.groupsPerRow, &g.expandedScaleBytes)) {
        refuse("expanded scale byte count overflows Int");
    }
    // The arrays over the weight have outFeatures rows of inFeatures / 4 words.
    constexpr std::int64_t axisLimit = std::numeric_limits<std::int32_t>::max();
    // inFeatures / 4 is exact because inFeatures is a multiple of 32.
    if (outFeatures > axisLimit || inFeatures / 4 > axisLimit) {
        refuse(to_string(outFeatures) + " x " + to_string(inFeatures) +
               " weights do not fit the array library's 32-bit axes");
    }
    return g;
}

}  // namespace corvane

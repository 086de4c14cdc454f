// Quantized products over matrices and outputs anywhere in memory (the tables a grouped expert
// product passes): the same bits as the products over the same matrices stored one after another,
// for the vector kernels and the portable ones, MXFP4 and affine with biases, one x row and several.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "tensor/quantized/QuantizedProduct.hpp"

namespace tensor {
namespace {

// mode also decides the type of the scales and whether biases exist; portable picks the function
// that runs both products of the case.
struct TableCase {
    const char* name;
    QuantizationMode mode;
    int bits;
    int groupSize;
    int64_t xRows;
    bool portable;
};

// Runs four products on contiguous storage, then the same four through pointer tables, and
// compares the output bytes. Both runs use the same kernel, so a difference can only come from how
// matrices and outputs are located.
TEST(QuantizedTables, MatricesAndOutputsAnywhereGiveTheContiguousProductsBits) {
    const TableCase cases[] = {{"mxfp4, one row", QuantizationMode::mxfp4, 4, 32, 1, false},
                               {"mxfp4, five rows", QuantizationMode::mxfp4, 4, 32, 5, false},
                               {"affine 4-bit with biases", QuantizationMode::affine, 4, 64, 1, false},
                               {"mxfp4, portable", QuantizationMode::mxfp4, 4, 32, 3, true}};
    for (const TableCase& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int64_t count = 3, rows = 24, columns = 256;
        QuantizedMatrices w;
        w.mode = c.mode;
        w.bits = c.bits;
        w.groupSize = c.groupSize;
        w.count = count;
        w.rows = rows;
        w.columns = columns;
        const bool affine = c.mode == QuantizationMode::affine;
        w.scaleType = affine ? KernelScalar::float32 : KernelScalar::uint8;
        // Both per-row counts are derived from the fields of w, so the bits, group size and
        // columns must be set before this point.
        const int64_t words = rows * w.wordsPerRow();
        const int64_t groups = rows * w.groupsPerRow();
        std::mt19937 random(11);
        std::vector<uint32_t> codes(static_cast<size_t>(count * words));
        for (uint32_t& code : codes) code = static_cast<uint32_t>(random());
        std::vector<uint8_t> byteScales(static_cast<size_t>(count * groups));
        // An MX scale byte is a power-of-two exponent with bias 127, so 120 to 129 span 2^-7 to
        // 2^2. Arbitrary bytes would reach extreme magnitudes, and 255 stands for NaN.
        for (uint8_t& s : byteScales) s = static_cast<uint8_t>(120 + random() % 10);
        std::vector<float> floatScales(static_cast<size_t>(count * groups)), biases(floatScales.size());
        for (size_t i = 0; i < floatScales.size(); ++i) {
            floatScales[i] = 0.01f * static_cast<float>(1 + random() % 7);
            biases[i] = -0.02f * static_cast<float>(random() % 5);
        }
        // Bytes per scale. scaleBase is a char pointer, so offsets into the scales are multiplied
        // by this, and one copying loop serves both float and byte scales.
        const size_t scaleSize = affine ? 4 : 1;
        const char* scaleBase = affine ? reinterpret_cast<const char*>(floatScales.data())
                                       : reinterpret_cast<const char*>(byteScales.data());
        w.codes = codes.data();
        w.scales = scaleBase;
        w.biases = affine ? biases.data() : nullptr;

        std::vector<float> x(static_cast<size_t>(2 * c.xRows * columns));
        for (float& v : x) v = std::uniform_real_distribution<float>(-1, 1)(random);
        // Four products: (x matrix, weight matrix) pairs in a shuffled order.
        const std::vector<uint32_t> lhs{1, 0, 1, 0}, rhs{2, 0, 1, 2};
        QuantizedProduct product;
        product.weights = w;
        product.x = x.data();
        product.xMatrices = 2;
        product.xRows = c.xRows;
        product.lhs = lhs.data();
        product.rhs = rhs.data();
        product.batch = 4;
        std::vector<float> contiguous(static_cast<size_t>(4 * c.xRows * rows));
        product.out = contiguous.data();
        const auto run = [&](const QuantizedProduct& p) {
            c.portable ? runQuantizedProductPortable(p) : runQuantizedProduct(p);
        };
        run(product);

        // The same matrices each copied to a buffer of its own, listed in reverse, and the outputs
        // written to scattered places.
        std::vector<std::vector<uint32_t>> ownCodes;
        std::vector<std::vector<char>> ownScales, ownBiases;
        // Counts down 2, 1, 0, so position i of the copies holds matrix 2 - i. A product that
        // ignored the tables' order would pick the wrong matrix.
        for (int64_t m = count; m-- > 0;) {
            ownCodes.emplace_back(codes.begin() + m * words, codes.begin() + (m + 1) * words);
            ownScales.emplace_back(scaleBase + m * groups * scaleSize, scaleBase + (m + 1) * groups * scaleSize);
            if (affine) {
                const char* b = reinterpret_cast<const char*>(biases.data());
                ownBiases.emplace_back(b + m * groups * 4, b + (m + 1) * groups * 4);
            }
        }
        // The tables hold bare pointers into the copies, so the copies must stay alive and
        // unchanged until the second run is over.
        std::vector<const uint32_t*> codeTable;
        std::vector<const void*> scaleTable, biasTable;
        for (size_t i = 0; i < ownCodes.size(); ++i) {
            codeTable.push_back(ownCodes[i].data());
            scaleTable.push_back(ownScales[i].data());
            if (affine) biasTable.push_back(ownBiases[i].data());
        }
        // Each index becomes 2 - rhs[b], so {2, 0, 1, 2} turns into {0, 2, 1, 0}. lhs stays as it
        // was because the x matrices are not moved.
        const std::vector<uint32_t> reversed{0, 2, 1, 0};  // rhs[b] as positions in the reversed tables
        std::vector<float> scattered(static_cast<size_t>(8 * c.xRows * rows), -1.0f);
        std::vector<float*> outTable;
        // Entry b goes to slot 7 - 2 * b of eight: slots 7, 5, 3 and 1. The outputs descend in
        // memory with a gap between them, so writing them one after another from the first pointer
        // would miss the expected places.
        for (int64_t b = 0; b < 4; ++b) outTable.push_back(scattered.data() + (7 - 2 * b) * c.xRows * rows);
        QuantizedProduct tabled = product;
        // The copied product still points at the contiguous storage. Clearing these pointers, and
        // out below, leaves the tables as the only way to the matrices and the outputs.
        tabled.weights.codes = nullptr;
        tabled.weights.scales = nullptr;
        tabled.weights.biases = nullptr;
        tabled.weights.codeTable = codeTable.data();
        tabled.weights.scaleTable = scaleTable.data();
        tabled.weights.biasTable = affine ? biasTable.data() : nullptr;
        tabled.rhs = reversed.data();
        tabled.out = nullptr;
        tabled.outTable = outTable.data();
        run(tabled);
        for (int64_t b = 0; b < 4; ++b) {
            // Output b of the first run starts at b * xRows * rows. memcmp compares bits, so a
            // changed rounding or a different sign of zero counts as a failure.
            EXPECT_EQ(std::memcmp(outTable[static_cast<size_t>(b)], contiguous.data() + b * c.xRows * rows,
                                  static_cast<size_t>(c.xRows * rows) * sizeof(float)),
                      0)
                << "entry " << b;
        }
    }
}

}  // namespace
}  // namespace tensor

#include <gtest/gtest.h>

#include <hwy/targets.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tensor/parallel/Handoff.hpp"
#include "tensor/parallel/ThreadPool.hpp"

#include "tensor/core/Half.hpp"
#include "tensor/memory/Allocator.hpp"
#include "tensor/quantized/AffineBitStream.hpp"
#include "tensor/quantized/MicroscalingCodes.hpp"
#include "tensor/quantized/ProductScratch.hpp"
#include "tensor/quantized/QuantizeRows.hpp"
#include "tensor/quantized/QuantizedProduct.hpp"
#include "tensor/quantized/detail/TaskSize.hpp"

namespace tensor {
namespace {

struct Format {
    QuantizationMode mode;
    int bits;
    int group;
    KernelScalar scaleType;
};

std::string describe(const Format& f) {
    return std::string(quantizationModeName(f.mode)) + " bits " + std::to_string(f.bits) + " group " +
           std::to_string(f.group) + " scales " + std::to_string(static_cast<int>(f.scaleType));
}

std::vector<Format> everyFormat() {
    std::vector<Format> formats;
    for (int bits : {2, 3, 4, 5, 6, 8}) {
        for (int group : {32, 64, 128}) {
            formats.push_back({QuantizationMode::affine, bits, group, KernelScalar::float32});
        }
    }
    formats.push_back({QuantizationMode::affine, 4, 64, KernelScalar::bfloat16});
    formats.push_back({QuantizationMode::affine, 4, 32, KernelScalar::float16});
    formats.push_back({QuantizationMode::affine, 3, 64, KernelScalar::bfloat16});
    formats.push_back({QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8});
    formats.push_back({QuantizationMode::mxfp8, 8, 32, KernelScalar::uint8});
    return formats;
}

uint16_t halfBits(float v, KernelScalar type) {
    return type == KernelScalar::float16 ? float_to_half_bits(v) : float_to_bfloat_bits(v);
}

float halfValue(uint16_t bits, KernelScalar type) {
    return type == KernelScalar::float16 ? half_bits_to_float(bits) : bfloat_bits_to_float(bits);
}

// Random codes of every value (E4M3 0x7F/0xFF included) with random scales and biases.
struct RandomWeights {
    Format format;
    int64_t count, rows, columns;
    std::vector<uint32_t> codes;
    std::vector<uint8_t> scaleBytes;  // storage for any scale format
    std::vector<uint8_t> biasBytes;
    std::vector<double> scaleValue, biasValue;  // as stored

    RandomWeights(Format f, int64_t count_, int64_t rows_, int64_t columns_, std::mt19937& rng)
        : format(f), count(count_), rows(rows_), columns(columns_) {
        const int64_t groups = count * rows * columns / f.group;
        codes.resize(static_cast<size_t>(count * rows * columns * f.bits / 32));
        for (uint32_t& w : codes) w = static_cast<uint32_t>(rng());
        std::uniform_real_distribution<float> scaleDist(-0.05f, 0.05f);
        std::uniform_real_distribution<float> biasDist(-1.0f, 1.0f);
        std::uniform_int_distribution<int> exponent(110, 135);
        const int64_t size = f.scaleType == KernelScalar::float32 ? 4 : f.scaleType == KernelScalar::uint8 ? 1 : 2;
        scaleBytes.resize(static_cast<size_t>(groups * size));
        biasBytes.resize(scaleBytes.size());
        for (int64_t g = 0; g < groups; ++g) {
            if (f.scaleType == KernelScalar::uint8) {
                // Some groups use the subnormal scale 2^-127 (s = 0).
                scaleBytes[g] = g % 7 == 3 ? uint8_t{0} : static_cast<uint8_t>(exponent(rng));
                scaleValue.push_back(decodeE8M0(scaleBytes[g]));
                biasValue.push_back(0.0);
            } else if (f.scaleType == KernelScalar::float32) {
                const float s = scaleDist(rng), b = biasDist(rng);
                reinterpret_cast<float*>(scaleBytes.data())[g] = s;
                reinterpret_cast<float*>(biasBytes.data())[g] = b;
                scaleValue.push_back(s);
                biasValue.push_back(b);
            } else {
                const uint16_t s = halfBits(scaleDist(rng), f.scaleType);
                const uint16_t b = halfBits(biasDist(rng), f.scaleType);
                reinterpret_cast<uint16_t*>(scaleBytes.data())[g] = s;
                reinterpret_cast<uint16_t*>(biasBytes.data())[g] = b;
                scaleValue.push_back(halfValue(s, f.scaleType));
                biasValue.push_back(halfValue(b, f.scaleType));
            }
        }
    }

    QuantizedMatrices view() const {
        QuantizedMatrices m;
        m.mode = format.mode;
        m.bits = format.bits;
        m.groupSize = format.group;
        m.count = count;
        m.rows = rows;
        m.columns = columns;
        m.codes = codes.data();
        m.scales = scaleBytes.data();
        m.biases = format.mode == QuantizationMode::affine ? biasBytes.data() : nullptr;
        m.scaleType = format.scaleType;
        return m;
    }

    double code(int64_t matrix, int64_t row, int64_t column) const {
        const uint32_t* words = codes.data() + (matrix * rows + row) * columns * format.bits / 32;
        const uint32_t c = readCode(words, column, format.bits);
        switch (format.mode) {
            case QuantizationMode::mxfp4:
                return e2m1Values[c];
            case QuantizationMode::mxfp8:
                return e4m3Values[c];
            default:
                return c;
        }
    }

    // Float64 value of the product entry sum_g scale_g * sum(x q) + bias_g * sum(x), and the
    // sum of |terms| as an error scale.
    void reference(const float* x, int64_t matrix, int64_t row, double& value, double& magnitude) const {
        value = 0.0;
        magnitude = 0.0;
        for (int64_t k = 0; k < columns; ++k) {
            const int64_t g = (matrix * rows + row) * (columns / format.group) + k / format.group;
            const double w = scaleValue[g] * code(matrix, row, k) + biasValue[g];
            value += x[k] * w;
            magnitude += std::fabs(x[k] * w) + std::fabs(x[k] * biasValue[g]);
        }
    }
};

std::vector<float> randomX(int64_t n, std::mt19937& rng) {
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> x(static_cast<size_t>(n));
    for (float& v : x) v = dist(rng);
    return x;
}

// One product of x (m rows) with the single matrix of `w`.
QuantizedProduct singleProduct(const RandomWeights& w, const void* x, int64_t m, float* out,
                               KernelScalar xType = KernelScalar::float32) {
    static const uint32_t zero = 0;
    QuantizedProduct p;
    p.weights = w.view();
    p.x = x;
    p.xType = xType;
    p.xRows = m;
    p.lhs = &zero;
    p.rhs = &zero;
    p.out = out;
    return p;
}

// The vector kernels on each instruction set this machine has, then the portable path.
class EveryKernelTarget : public ::testing::Test {
protected:
    template <class F>
    void forEachTarget(F check) {
        for (int64_t target : {int64_t{HWY_AVX3}, int64_t{HWY_AVX2}, int64_t{HWY_NEON}, int64_t{HWY_SCALAR}}) {
            if ((hwy::SupportedTargets() & target) == 0) continue;
            hwy::SetSupportedTargetsForTest(target);
            SCOPED_TRACE(quantizedProductTarget());
            check(&runQuantizedProduct);
        }
        hwy::SetSupportedTargetsForTest(0);
        SCOPED_TRACE("portable");
        check(&runQuantizedProductPortable);
    }
};

using Runner = void (*)(const QuantizedProduct&);

TEST_F(EveryKernelTarget, MatchesFloat64ReferenceForEveryFormat) {
    std::mt19937 rng(7);
    const int64_t rows = 13;
    // 256 columns fill whole blocks of packed words on every vector width; 192 and 160 leave
    // a partial block on the widest, which then reads rows in byte chunks. 1024 columns also
    // fill whole blocks of 32-code units of 3, 5 and 6 bits (512 codes on the widest). Rows of
    // 32 and 96 columns end within 16 bytes of a vector of codes read in natural order.
    for (const int64_t columns : {int64_t{256}, int64_t{192}, int64_t{160}, int64_t{1024}, int64_t{32}, int64_t{96}}) {
        for (const Format& f : everyFormat()) {
            if (columns % f.group != 0) continue;
            SCOPED_TRACE(describe(f) + " columns " + std::to_string(columns));
            const RandomWeights w(f, 1, rows, columns, rng);
            for (int64_t m : {1, 2, 5}) {
                const std::vector<float> x = randomX(m * columns, rng);
                forEachTarget([&](Runner run) {
                    std::vector<float> out(static_cast<size_t>(m * rows), NAN);
                    run(singleProduct(w, x.data(), m, out.data()));
                    for (int64_t i = 0; i < m; ++i) {
                        for (int64_t n = 0; n < rows; ++n) {
                            double ref = 0, mag = 0;
                            w.reference(x.data() + i * columns, 0, n, ref, mag);
                            ASSERT_NEAR(out[i * rows + n], ref, 2e-6 * mag + 1e-30) << "x row " << i << " row " << n;
                        }
                    }
                });
            }
        }
    }
}

TEST_F(EveryKernelTarget, MatchesDequantizeThenMatmul) {
    std::mt19937 rng(11);
    const int64_t rows = 9, columns = 128;
    for (const Format& f : everyFormat()) {
        SCOPED_TRACE(describe(f));
        const RandomWeights w(f, 1, rows, columns, rng);
        std::vector<float> dense(static_cast<size_t>(rows * columns));
        dequantizeRows({f.mode, f.group, f.bits, rows, columns}, w.codes.data(), w.scaleBytes.data(),
                       w.biasBytes.data(), f.scaleType, dense.data(), KernelScalar::float32);
        const std::vector<float> x = randomX(3 * columns, rng);
        forEachTarget([&](Runner run) {
            std::vector<float> out(static_cast<size_t>(3 * rows));
            run(singleProduct(w, x.data(), 3, out.data()));
            for (int64_t i = 0; i < 3; ++i) {
                for (int64_t n = 0; n < rows; ++n) {
                    double ref = 0, mag = 0;
                    for (int64_t k = 0; k < columns; ++k) {
                        ref += double(x[i * columns + k]) * dense[n * columns + k];
                        mag += std::fabs(double(x[i * columns + k]) * dense[n * columns + k]);
                    }
                    // Half-precision dequantization rounds each weight; the product does not.
                    const double tolerance = f.scaleType == KernelScalar::float32 ? 4e-6 : 8e-3;
                    ASSERT_NEAR(out[i * rows + n], ref, tolerance * mag + 1e-30) << i << "," << n;
                }
            }
        });
    }
}

TEST_F(EveryKernelTarget, HalfPrecisionActivations) {
    std::mt19937 rng(5);
    const int64_t rows = 6, columns = 64;
    for (KernelScalar xType : {KernelScalar::bfloat16, KernelScalar::float16}) {
        for (const Format& f : {Format{QuantizationMode::affine, 4, 32, KernelScalar::bfloat16},
                                Format{QuantizationMode::mxfp8, 8, 32, KernelScalar::uint8}}) {
            const RandomWeights w(f, 1, rows, columns, rng);
            const std::vector<float> xf = randomX(columns, rng);
            std::vector<uint16_t> xh(columns);
            std::vector<float> xRounded(columns);
            for (int64_t k = 0; k < columns; ++k) {
                xh[k] = halfBits(xf[k], xType);
                xRounded[k] = halfValue(xh[k], xType);
            }
            forEachTarget([&](Runner run) {
                std::vector<float> out(rows);
                run(singleProduct(w, xh.data(), 1, out.data(), xType));
                for (int64_t n = 0; n < rows; ++n) {
                    double ref = 0, mag = 0;
                    w.reference(xRounded.data(), 0, n, ref, mag);
                    ASSERT_NEAR(out[n], ref, 2e-6 * mag + 1e-30);
                }
            });
        }
    }
}

// out[b] = x[lhs[b]] . W[rhs[b]]^T with several matrices, in sorted and unsorted order.
TEST_F(EveryKernelTarget, GatheredProductsMatchReference) {
    std::mt19937 rng(3);
    const int64_t experts = 5, rows = 10, columns = 128, xRows = 2;
    struct Case {
        std::vector<uint32_t> lhs, rhs;
    };
    const Case cases[] = {
        {{0, 1, 2, 3, 4, 5}, {0, 0, 1, 3, 3, 4}},  // sorted
        {{0, 1, 2, 3, 4, 5}, {4, 0, 3, 0, 3, 1}},  // unsorted, repeats
        {{2, 2, 0, 1, 1, 0}, {1, 2, 2, 1, 4, 1}},  // shared x rows
    };
    for (const Format& f : everyFormat()) {
        SCOPED_TRACE(describe(f));
        const RandomWeights w(f, experts, rows, columns, rng);
        const int64_t xMatrices = 6;
        const std::vector<float> x = randomX(xMatrices * xRows * columns, rng);
        for (const Case& c : cases) {
            forEachTarget([&](Runner run) {
                const int64_t batch = static_cast<int64_t>(c.lhs.size());
                std::vector<float> out(static_cast<size_t>(batch * xRows * rows), NAN);
                QuantizedProduct p;
                p.weights = w.view();
                p.x = x.data();
                p.xMatrices = xMatrices;
                p.xRows = xRows;
                p.lhs = c.lhs.data();
                p.rhs = c.rhs.data();
                p.batch = batch;
                p.out = out.data();
                run(p);
                for (int64_t b = 0; b < batch; ++b) {
                    for (int64_t i = 0; i < xRows; ++i) {
                        for (int64_t n = 0; n < rows; ++n) {
                            double ref = 0, mag = 0;
                            w.reference(x.data() + (c.lhs[b] * xRows + i) * columns, c.rhs[b], n, ref, mag);
                            ASSERT_NEAR(out[(b * xRows + i) * rows + n], ref, 2e-6 * mag + 1e-30)
                                << "b " << b << " i " << i << " n " << n;
                        }
                    }
                }
            });
        }
    }
}

// A product whose pairs read some rows of a long x (a few experts' rows of a prompt) prepares
// only those rows; each result must be the bytes of the same pairs over those rows copied out alone.
TEST_F(EveryKernelTarget, PairsReadingSomeRowsOfALongXGiveTheBytesOfThoseRowsAlone) {
    std::mt19937 rng(47);
    const int64_t experts = 3, rows = 24, columns = 256, xMatrices = 200;
    struct Case {
        const char* name;
        std::vector<uint32_t> lhs, rhs;
    };
    std::vector<uint32_t> strided, sameExpert;
    for (uint32_t i = 0; i < 40; ++i) {
        strided.push_back(199 - 5 * i);
        sameExpert.push_back(2);
    }
    const Case cases[] = {
        {"a lone row", {123}, {1}},
        {"a few rows", {150, 3, 77}, {2, 0, 2}},
        {"rows read twice, out of order", {9, 180, 9, 40, 180}, {1, 1, 0, 2, 0}},
        {"many rows of one matrix", strided, sameExpert},
    };
    for (const Format& f : everyFormat()) {
        SCOPED_TRACE(describe(f));
        const RandomWeights w(f, experts, rows, columns, rng);
        const std::vector<float> x = randomX(xMatrices * columns, rng);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const int64_t batch = static_cast<int64_t>(c.lhs.size());
            std::vector<float> alone(static_cast<size_t>(batch * columns));
            std::vector<uint32_t> inOrder(c.lhs.size());
            for (int64_t b = 0; b < batch; ++b) {
                std::memcpy(alone.data() + b * columns, x.data() + c.lhs[b] * columns, columns * sizeof(float));
                inOrder[b] = static_cast<uint32_t>(b);
            }
            forEachTarget([&](Runner run) {
                QuantizedProduct p;
                p.weights = w.view();
                p.rhs = c.rhs.data();
                p.batch = batch;
                std::vector<float> copied(static_cast<size_t>(batch * rows), NAN);
                p.x = alone.data();
                p.xMatrices = batch;
                p.lhs = inOrder.data();
                p.out = copied.data();
                run(p);
                std::vector<float> read(copied.size(), NAN);
                p.x = x.data();
                p.xMatrices = xMatrices;
                p.lhs = c.lhs.data();
                p.out = read.data();
                run(p);
                EXPECT_EQ(std::memcmp(read.data(), copied.data(), copied.size() * sizeof(float)), 0);
            });
        }
    }
}

TEST_F(EveryKernelTarget, UntransposedWeights) {
    std::mt19937 rng(9);
    // W stored (K, N) = (32, 128): x (2, 32) . W gives (2, 128).
    for (const Format& f : everyFormat()) {
        SCOPED_TRACE(describe(f));
        const int64_t k = 32, n = 128;
        const RandomWeights w(f, 1, k, n, rng);
        const std::vector<float> x = randomX(2 * k, rng);
        forEachTarget([&](Runner run) {
            std::vector<float> out(static_cast<size_t>(2 * n));
            QuantizedProduct p = singleProduct(w, x.data(), 2, out.data());
            p.transpose = false;
            run(p);
            for (int64_t i = 0; i < 2; ++i) {
                for (int64_t j = 0; j < n; ++j) {
                    double ref = 0, mag = 0;
                    for (int64_t inner = 0; inner < k; ++inner) {
                        const int64_t g = inner * (n / f.group) + j / f.group;
                        const double wv = w.scaleValue[g] * w.code(0, inner, j) + w.biasValue[g];
                        ref += x[i * k + inner] * wv;
                        mag += std::fabs(x[i * k + inner] * wv);
                    }
                    ASSERT_NEAR(out[i * n + j], ref, 2e-6 * mag + 1e-30);
                }
            }
        });
    }
}

// The vector kernels of the untransposed product round each product and each sum as the portable
// path does, so they give its bytes on every instruction set, for any rows, gathered matrices and
// column blocks (one block per task, several blocks per matrix when N is wide).
TEST_F(EveryKernelTarget, UntransposedProductsGiveThePortableBytes) {
    std::mt19937 rng(41);
    struct Shape {
        const char* name;
        int64_t k, n, xRows;
    };
    const Shape shapes[] = {{"one row", 48, 256, 1}, {"a prompt", 64, 1536, 37}, {"short rows", 16, 32, 5}};
    for (const Shape& shape : shapes) {
        for (const Format& f : everyFormat()) {
            if (shape.n % f.group != 0) continue;
            SCOPED_TRACE(std::string(shape.name) + ", " + describe(f));
            const RandomWeights w(f, 3, shape.k, shape.n, rng);
            const std::vector<float> x = randomX(2 * shape.xRows * shape.k, rng);
            const std::vector<uint32_t> lhs = {1, 0, 1, 1};
            const std::vector<uint32_t> rhs = {2, 0, 0, 2};
            QuantizedProduct p;
            p.weights = w.view();
            p.transpose = false;
            p.x = x.data();
            p.xMatrices = 2;
            p.xRows = shape.xRows;
            p.lhs = lhs.data();
            p.rhs = rhs.data();
            p.batch = 4;
            std::vector<float> portable(static_cast<size_t>(4 * shape.xRows * shape.n), NAN);
            p.out = portable.data();
            runQuantizedProductPortable(p);
            forEachTarget([&](Runner run) {
                std::vector<float> out(portable.size(), NAN);
                p.out = out.data();
                run(p);
                EXPECT_EQ(std::memcmp(out.data(), portable.data(), out.size() * sizeof(float)), 0);
            });
        }
    }
}

TEST(QuantizedProduct, OutOfRangeIndicesFailBeforeComputing) {
    std::mt19937 rng(1);
    const RandomWeights w({QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8}, 2, 4, 32, rng);
    const std::vector<float> x(32, 1.0f);
    std::vector<float> out(8, -1.0f);
    const uint32_t lhs[2] = {0, 0};
    const uint32_t rhs[2] = {1, 2};
    QuantizedProduct p;
    p.weights = w.view();
    p.x = x.data();
    p.lhs = lhs;
    p.rhs = rhs;
    p.batch = 2;
    p.out = out.data();
    EXPECT_THROW(runQuantizedProduct(p), std::out_of_range);
    EXPECT_EQ(out[0], -1.0f);
    const uint32_t badLhs[2] = {0, 1};
    const uint32_t goodRhs[2] = {0, 1};
    p.lhs = badLhs;
    p.rhs = goodRhs;
    EXPECT_THROW(runQuantizedProduct(p), std::out_of_range);
}

TEST(QuantizedProduct, InfiniteScaleGivesInfinityOrNaNLikeTheFormula) {
    std::vector<uint32_t> codes(4, 0x22222222u);  // every value 1.0
    std::vector<uint8_t> scales = {255};
    QuantizedMatrices m;
    m.mode = QuantizationMode::mxfp4;
    m.bits = 4;
    m.groupSize = 32;
    m.rows = 1;
    m.columns = 32;
    m.codes = codes.data();
    m.scales = scales.data();
    m.scaleType = KernelScalar::uint8;
    std::vector<float> x(32, 1.0f);
    float out = 0;
    const uint32_t zero = 0;
    QuantizedProduct p;
    p.weights = m;
    p.x = x.data();
    p.lhs = &zero;
    p.rhs = &zero;
    p.out = &out;
    runQuantizedProduct(p);
    EXPECT_TRUE(std::isinf(out));
    std::fill(x.begin(), x.end(), 0.0f);
    runQuantizedProduct(p);
    EXPECT_TRUE(std::isnan(out));
}

// Products over many x rows, cut into blocks of x rows and of weight rows: against the float64
// reference for every format, with blocks cut short at the last x rows and weight rows, float32
// and half x, M = 1 through the same entry point.
TEST_F(EveryKernelTarget, ManyRowsMatchFloat64Reference) {
    std::mt19937 rng(17);
    struct Shape {
        const char* name;
        int64_t m, n, k;
    };
    const Shape shapes[] = {
        {"one row", 1, 37, 256},
        {"a few rows", 9, 40, 128},
        {"several x blocks and ragged ends", 203, 45, 512},
        {"many rows, short panel", 130, 21, 160},
        {"x blocks of kernels that share a decode, and a ragged end", 301, 13, 192},
    };
    for (const Shape& shape : shapes) {
        for (const Format& f : everyFormat()) {
            if (shape.k % f.group != 0) continue;
            SCOPED_TRACE(std::string(shape.name) + ", " + describe(f));
            const RandomWeights w(f, 1, shape.n, shape.k, rng);
            const std::vector<float> x = randomX(shape.m * shape.k, rng);
            std::vector<uint16_t> xHalf(x.size());
            std::vector<float> xRounded(x.size());
            for (size_t i = 0; i < x.size(); ++i) {
                xHalf[i] = halfBits(x[i], KernelScalar::bfloat16);
                xRounded[i] = halfValue(xHalf[i], KernelScalar::bfloat16);
            }
            for (const KernelScalar xType : {KernelScalar::float32, KernelScalar::bfloat16}) {
                const bool half = xType == KernelScalar::bfloat16;
                const float* reference = half ? xRounded.data() : x.data();
                forEachTarget([&](Runner run) {
                    std::vector<float> out(static_cast<size_t>(shape.m * shape.n), NAN);
                    run(singleProduct(w, half ? static_cast<const void*>(xHalf.data()) : x.data(), shape.m, out.data(),
                                      xType));
                    for (int64_t i = 0; i < shape.m; ++i) {
                        for (int64_t n = 0; n < shape.n; ++n) {
                            double ref = 0, mag = 0;
                            w.reference(reference + i * shape.k, 0, n, ref, mag);
                            ASSERT_NEAR(out[i * shape.n + n], ref, 4e-6 * mag + 1e-30) << "x row " << i << " row " << n;
                        }
                    }
                });
            }
        }
    }
}

// The routed-expert form over a prompt: T positions each selecting k of E matrices, so each
// matrix serves many scattered x rows and its results land in scattered output rows.
TEST_F(EveryKernelTarget, ManyPositionsPerExpertMatchReference) {
    std::mt19937 rng(23);
    const int64_t experts = 3, selected = 2, positions = 40, rows = 24, columns = 128;
    for (const Format& f : {Format{QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8},
                            Format{QuantizationMode::affine, 8, 64, KernelScalar::bfloat16},
                            Format{QuantizationMode::affine, 3, 32, KernelScalar::float32}}) {
        SCOPED_TRACE(describe(f));
        const RandomWeights w(f, experts, rows, columns, rng);
        const std::vector<float> x = randomX(positions * columns, rng);
        std::vector<uint32_t> lhs, rhs;
        for (int64_t t = 0; t < positions; ++t) {
            const auto first = static_cast<uint32_t>(rng() % experts);
            for (int64_t j = 0; j < selected; ++j) {
                lhs.push_back(static_cast<uint32_t>(t));
                rhs.push_back(static_cast<uint32_t>((first + j) % experts));
            }
        }
        forEachTarget([&](Runner run) {
            const int64_t batch = static_cast<int64_t>(lhs.size());
            std::vector<float> out(static_cast<size_t>(batch * rows), NAN);
            QuantizedProduct p;
            p.weights = w.view();
            p.x = x.data();
            p.xMatrices = positions;
            p.xRows = 1;
            p.lhs = lhs.data();
            p.rhs = rhs.data();
            p.batch = batch;
            p.out = out.data();
            run(p);
            for (int64_t b = 0; b < batch; ++b) {
                for (int64_t n = 0; n < rows; ++n) {
                    double ref = 0, mag = 0;
                    w.reference(x.data() + lhs[b] * columns, rhs[b], n, ref, mag);
                    ASSERT_NEAR(out[b * rows + n], ref, 4e-6 * mag + 1e-30) << "b " << b << " n " << n;
                }
            }
        });
    }
}

// Products whose every term and partial sum is exact in float32 (small integer x times a power of
// two, scales and biases powers of two) must come out exact, whatever the kernel, tile or order of
// the sums: a kernel that reads codes where they lie in their words and x prepared times the
// matching power of two rounds nothing more, at every affine width, for one x row and for many,
// and for x far from 1 (the powers of two reach 2^-40 and 2^40).
TEST_F(EveryKernelTarget, ExactTermsGiveExactSumsAtEveryAffineWidth) {
    std::mt19937 rng(43);
    struct Case {
        const char* name;
        int64_t m, columns;
        int xExponent;
    };
    const Case cases[] = {
        {"one row", 1, 1024, 0},   {"one row, ragged width", 1, 96, 0},
        {"a prompt", 37, 1024, 0}, {"tiny x", 9, 512, -40},
        {"huge x", 9, 512, 40},    {"a prompt, ragged width", 21, 160, 3},
    };
    const int64_t rows = 11;
    for (const Case& c : cases) {
        for (int bits : {2, 3, 4, 5, 6, 8}) {
            for (int group : {32, 64}) {
                if (c.columns % group != 0) continue;
                SCOPED_TRACE(std::string(c.name) + ", bits " + std::to_string(bits) + " group " +
                             std::to_string(group));
                RandomWeights w({QuantizationMode::affine, bits, group, KernelScalar::float32}, 1, rows, c.columns,
                                rng);
                std::uniform_int_distribution<int> exponent(-2, 0);
                for (size_t g = 0; g < w.scaleValue.size(); ++g) {
                    const float scale = std::ldexp(1.0f, exponent(rng));
                    const float bias = -std::ldexp(1.0f, exponent(rng));
                    std::memcpy(w.scaleBytes.data() + 4 * g, &scale, 4);
                    std::memcpy(w.biasBytes.data() + 4 * g, &bias, 4);
                    w.scaleValue[g] = scale;
                    w.biasValue[g] = bias;
                }
                std::uniform_int_distribution<int> small(-4, 4);
                std::vector<float> x(static_cast<size_t>(c.m * c.columns));
                for (float& v : x) v = std::ldexp(static_cast<float>(small(rng)), c.xExponent);
                forEachTarget([&](Runner run) {
                    std::vector<float> out(static_cast<size_t>(c.m * rows), NAN);
                    run(singleProduct(w, x.data(), c.m, out.data()));
                    for (int64_t i = 0; i < c.m; ++i) {
                        for (int64_t n = 0; n < rows; ++n) {
                            double exact = 0, magnitude = 0;
                            w.reference(x.data() + i * c.columns, 0, n, exact, magnitude);
                            ASSERT_EQ(out[static_cast<size_t>(i * rows + n)], static_cast<float>(exact))
                                << "x row " << i << " row " << n;
                        }
                    }
                });
            }
        }
    }
}

// The bias term of an affine row is its biases times the sums of x over each group, each sum taken
// value after value from the group's first. With zero codes and one bias of 1 per row (row r: group r),
// a result is exactly that group's sum; x of mixed magnitudes makes any other order give other bits.
// Eleven groups: the sums of eight groups are taken at once, and the rest one group at a time.
TEST_F(EveryKernelTarget, GroupSumsOfXAreTakenInTheOrderOfTheGroup) {
    std::mt19937 rng(47);
    const int64_t groups = 11;
    for (const int group : {32, 64}) {
        for (const int bits : {2, 3, 4, 5, 6, 8}) {
            SCOPED_TRACE("bits " + std::to_string(bits) + " group " + std::to_string(group));
            const int64_t columns = groups * group;
            RandomWeights w({QuantizationMode::affine, bits, group, KernelScalar::float32}, 1, groups, columns, rng);
            std::fill(w.codes.begin(), w.codes.end(), 0u);
            for (int64_t r = 0; r < groups; ++r) {
                for (int64_t g = 0; g < groups; ++g) {
                    const float scale = 0.75f, bias = g == r ? 1.0f : 0.0f;
                    std::memcpy(w.scaleBytes.data() + 4 * (r * groups + g), &scale, 4);
                    std::memcpy(w.biasBytes.data() + 4 * (r * groups + g), &bias, 4);
                }
            }
            std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
            std::uniform_int_distribution<int> exponent(-24, 24);
            for (const int64_t m : {int64_t{1}, int64_t{5}}) {
                std::vector<float> x(static_cast<size_t>(m * columns));
                for (float& v : x) v = std::ldexp(unit(rng), exponent(rng));
                forEachTarget([&](Runner run) {
                    std::vector<float> out(static_cast<size_t>(m * groups), NAN);
                    run(singleProduct(w, x.data(), m, out.data()));
                    for (int64_t i = 0; i < m; ++i) {
                        for (int64_t r = 0; r < groups; ++r) {
                            float sum = 0.0f;
                            for (int64_t j = r * group; j < (r + 1) * group; ++j) sum += x[i * columns + j];
                            ASSERT_EQ(out[static_cast<size_t>(i * groups + r)], sum) << "x row " << i << " row " << r;
                        }
                    }
                });
            }
        }
    }
}

// A prompt run whole or in pieces gives the same bytes: each result depends on its own x row
// and weight row only, never on how many rows share the call (which decides the tiles and the
// blocks they are computed in), on each format's kernel (whole blocks of packed words, or
// chunks at a ragged width) and on each instruction set.
TEST_F(EveryKernelTarget, PiecesOfAPromptGiveTheBytesOfTheWholePrompt) {
    std::mt19937 rng(31);
    const int64_t m = 230, rows = 21;
    const std::vector<std::vector<int64_t>> cuttings = {{1, 229}, {15, 15, 200}, {3, 4, 5, 100, 118}, {97, 133}};
    for (const int64_t columns : {int64_t{1024}, int64_t{96}}) {
        for (const Format& f : everyFormat()) {
            if (columns % f.group != 0) continue;
            SCOPED_TRACE(describe(f) + " columns " + std::to_string(columns));
            const RandomWeights w(f, 1, rows, columns, rng);
            const std::vector<float> x = randomX(m * columns, rng);
            forEachTarget([&](Runner run) {
                std::vector<float> whole(static_cast<size_t>(m * rows));
                run(singleProduct(w, x.data(), m, whole.data()));
                for (const std::vector<int64_t>& pieces : cuttings) {
                    std::vector<float> cut(whole.size(), NAN);
                    int64_t first = 0;
                    for (const int64_t count : pieces) {
                        run(singleProduct(w, x.data() + first * columns, count, cut.data() + first * rows));
                        first += count;
                    }
                    ASSERT_EQ(first, m);
                    EXPECT_EQ(std::memcmp(cut.data(), whole.data(), whole.size() * sizeof(float)), 0)
                        << "pieces of " << pieces.front() << " rows first";
                }
            });
            // The same weights read untransposed, as (K, N) = (rows, columns): x rows of `rows` values.
            const std::vector<float> xk = randomX(m * rows, rng);
            forEachTarget([&](Runner run) {
                const auto untransposed = [&](int64_t first, int64_t count, float* out) {
                    QuantizedProduct p = singleProduct(w, xk.data() + first * rows, count, out);
                    p.transpose = false;
                    run(p);
                };
                std::vector<float> whole(static_cast<size_t>(m * columns));
                untransposed(0, m, whole.data());
                for (const std::vector<int64_t>& pieces : cuttings) {
                    std::vector<float> cut(whole.size(), NAN);
                    int64_t first = 0;
                    for (const int64_t count : pieces) {
                        untransposed(first, count, cut.data() + first * columns);
                        first += count;
                    }
                    EXPECT_EQ(std::memcmp(cut.data(), whole.data(), whole.size() * sizeof(float)), 0)
                        << "untransposed, pieces of " << pieces.front() << " rows first";
                }
            });
        }
    }
}

// Products of a prompt's layer share one scratch for their prepared x rows: grown by a larger
// product, handed to a smaller one still holding the larger one's values (here NaN), and holding
// affine group sums after the rows; and, when it keeps them (none past a few bytes, some, or all
// they use), their tasks' blocks (sums, decoded slices and scales left from a product of another
// shape and format). Each must give the bytes it gives in memory of its own; the blocks kept never
// pass the bytes stated, outlast a release of the x rows' block and go when other bytes are stated.
TEST_F(EveryKernelTarget, ProductsSharingAScratchGiveTheBytesOfProductsWithoutOne) {
    std::mt19937 rng(43);
    struct Case {
        const char* name;
        Format format;
        int64_t xRows, rows, columns;
    };
    const Case cases[] = {
        {"a few affine rows first", {QuantizationMode::affine, 4, 64, KernelScalar::bfloat16}, 3, 40, 256},
        {"a larger prompt grows it", {QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8}, 37, 24, 1024},
        {"a smaller affine prompt in the larger block",
         {QuantizationMode::affine, 3, 32, KernelScalar::float32},
         9,
         20,
         512},
        {"a lone row", {QuantizationMode::mxfp8, 8, 32, KernelScalar::uint8}, 1, 64, 128},
        {"the largest, with group sums", {QuantizationMode::affine, 6, 64, KernelScalar::float32}, 45, 12, 1024},
        {"a prompt of E2M1 rows", {QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8}, 70, 96, 1024},
        {"wider stream units", {QuantizationMode::affine, 5, 32, KernelScalar::float32}, 45, 130, 256},
        {"E2M1 again, fewer rows", {QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8}, 21, 16, 512},
        {"E4M3 rows of a prompt", {QuantizationMode::mxfp8, 8, 32, KernelScalar::uint8}, 29, 40, 512},
        {"8-bit affine rows of a prompt", {QuantizationMode::affine, 8, 64, KernelScalar::bfloat16}, 33, 28, 256},
    };
    for (const size_t limit : {size_t{0}, size_t{1} << 10, size_t{96} << 10, size_t{64} << 20}) {
        SCOPED_TRACE(std::to_string(limit) + " bytes of task blocks kept");
        forEachTarget([&](Runner run) {
            ProductScratch scratch;
            scratch.keepTaskBlocks(limit);
            size_t most = 0;
            for (const Case& c : cases) {
                SCOPED_TRACE(c.name);
                const RandomWeights w(c.format, 1, c.rows, c.columns, rng);
                const std::vector<float> x = randomX(c.xRows * c.columns, rng);
                std::vector<float> alone(static_cast<size_t>(c.xRows * c.rows), NAN);
                run(singleProduct(w, x.data(), c.xRows, alone.data()));
                std::fill_n(scratch.floats(scratch.capacity()), scratch.capacity(), NAN);
                std::vector<float> shared(alone.size(), NAN);
                QuantizedProduct p = singleProduct(w, x.data(), c.xRows, shared.data());
                p.scratch = &scratch;
                run(p);
                EXPECT_EQ(std::memcmp(shared.data(), alone.data(), alone.size() * sizeof(float)), 0);
                EXPECT_LE(scratch.taskBlockBytes(), limit);
                most = std::max(most, scratch.taskBlockBytes());
            }
            // The portable path's tasks take no blocks.
            if (limit >= (size_t{64} << 20) && run != &runQuantizedProductPortable) {
                EXPECT_GT(most, 0u) << "nothing was kept";
            }
            const size_t held = scratch.taskBlockBytes();
            scratch.release();
            EXPECT_EQ(scratch.taskBlockBytes(), held);
            scratch.keepTaskBlocks(0);
            EXPECT_EQ(scratch.taskBlockBytes(), 0u);
            EXPECT_EQ(scratch.taskBlocks(), nullptr);
        });
    }
}

TEST(ProductScratch, GrowsToTheLargestNeedAndGivesItBack) {
    ProductScratch scratch;
    EXPECT_EQ(scratch.capacity(), 0);
    float* block = scratch.floats(1000);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(scratch.capacity(), 1000);
    EXPECT_EQ(scratch.floats(10), block) << "a smaller need reuses the block";
    EXPECT_EQ(scratch.capacity(), 1000);
    scratch.floats(5000);
    EXPECT_EQ(scratch.capacity(), 5000);
    scratch.release();
    EXPECT_EQ(scratch.capacity(), 0);
    EXPECT_THROW(scratch.floats(-1), std::bad_alloc);
    EXPECT_THROW(scratch.floats(std::numeric_limits<int64_t>::max()), std::bad_alloc);
    EXPECT_EQ(scratch.capacity(), 0);
}

// A product lent no scratch takes a prompt's prepared rows and its tasks' blocks of a page or
// more from the array allocator and gives them back to its cache, so the next product of that
// size reuses them (no fresh pages, no growth of the cache); a decode row's block never comes from
// the allocator; and with the cache off the blocks are freed, as before.
TEST(QuantizedProduct, APromptWithoutScratchTakesItsRowsFromTheAllocatorCache) {
    std::mt19937 rng(47);
    const Format format{QuantizationMode::affine, 4, 64, KernelScalar::bfloat16};
    const int64_t rows = 32, columns = 2048;
    const RandomWeights w(format, 1, rows, columns, rng);
    const std::vector<float> x = randomX(64 * columns, rng);
    std::vector<float> out(static_cast<size_t>(64 * rows));
    const size_t previousLimit = set_cache_limit(size_t{1} << 30);
    clear_cache();
    const size_t active = get_active_memory();
    const uint64_t before = get_buffer_allocation_count();
    runQuantizedProduct(singleProduct(w, x.data(), 64, out.data()));
    EXPECT_GT(get_buffer_allocation_count(), before) << "the prompt's rows are an allocator buffer";
    EXPECT_EQ(get_active_memory(), active) << "the buffers go back when the product ends";
    const size_t cached = get_cache_memory();
    EXPECT_GE(cached, static_cast<size_t>(64 * columns) * sizeof(float));
    for (int again = 0; again < 3; ++again) {
        runQuantizedProduct(singleProduct(w, x.data(), 64, out.data()));
        EXPECT_EQ(get_cache_memory(), cached) << "the next product of the size reuses the cached blocks";
        EXPECT_EQ(get_active_memory(), active);
    }
    const uint64_t decodeBefore = get_buffer_allocation_count();
    runQuantizedProduct(singleProduct(w, x.data(), 1, out.data()));
    EXPECT_EQ(get_buffer_allocation_count(), decodeBefore) << "a decode row's block comes from the heap";
    set_cache_limit(0);
    clear_cache();
    runQuantizedProduct(singleProduct(w, x.data(), 64, out.data()));
    EXPECT_EQ(get_cache_memory(), 0u) << "with no cache the block is freed";
    EXPECT_EQ(get_active_memory(), active);
    set_cache_limit(previousLimit);
}

// A decode product's least task follows the measured hand-off cost, which moves while a run goes
// on: its rows computed in many small tasks on the pool and in the fewest, largest tasks the
// least task allows must be the same bytes, or logits would change with the machine's load.
TEST(QuantizedProduct, ADecodeRowHasTheSameBytesWhateverTheMeasuredLeastTask) {
    if (parallel_thread_count() < 2) GTEST_SKIP() << "one thread: every task runs on the caller";
    std::mt19937 rng(5);
    const int64_t rows = 512, columns = 1024;
    for (const Format f : {Format{QuantizationMode::mxfp4, 4, 32, KernelScalar::uint8},
                           Format{QuantizationMode::affine, 4, 64, KernelScalar::bfloat16},
                           Format{QuantizationMode::affine, 3, 64, KernelScalar::bfloat16},
                           Format{QuantizationMode::affine, 2, 64, KernelScalar::bfloat16},
                           Format{QuantizationMode::affine, 5, 32, KernelScalar::float16},
                           Format{QuantizationMode::affine, 6, 128, KernelScalar::bfloat16},
                           Format{QuantizationMode::mxfp8, 8, 32, KernelScalar::uint8}}) {
        SCOPED_TRACE(describe(f));
        const RandomWeights w(f, 1, rows, columns, rng);
        const std::vector<float> x = randomX(columns, rng);
        std::vector<float> split(static_cast<size_t>(rows));
        runQuantizedProduct(singleProduct(w, x.data(), 1, split.data()));

        // Pool threads join a loop of slow items, so a hand-off time is measured; then a rate far
        // above any kernel's makes the measured least task larger than the whole matrix (the
        // product caps it at its largest task).
        parallel_for_each(64, [](size_t) { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
        ASSERT_GT(parallel_handoff_nanoseconds(), 0);
        for (int i = 0; i < 200; ++i) detail::recordTaskRate(int64_t{1} << 40, 1);
        ASSERT_GT(detail::minimumTaskBytes(1), rows * columns);
        std::vector<float> whole(static_cast<size_t>(rows));
        runQuantizedProduct(singleProduct(w, x.data(), 1, whole.data()));
        EXPECT_EQ(std::memcmp(split.data(), whole.data(), split.size() * sizeof(float)), 0);

        // Back to small tasks for the next format and the tests after this one.
        for (int i = 0; i < 1000; ++i) detail::recordTaskRate(1, int64_t{1} << 40);
    }
}

}  // namespace
}  // namespace tensor

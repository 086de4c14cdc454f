// Raw quantized matrix products over caller memory: out[b] = x[lhs[b]] . W[rhs[b]]^T for a
// list of (lhs, rhs) pairs, with the weights read straight from their packed codes. This is
// the kernel behind quantized_matmul and gather_qmm; it knows nothing of arrays or graphs.
#pragma once

#include <cstdint>

#include "tensor/quantized/KernelScalar.hpp"
#include "tensor/quantized/ProductScratch.hpp"
#include "tensor/quantized/QuantizationMode.hpp"

namespace tensor {

// `count` quantized matrices stored one after another, each with `rows` packed rows of
// `columns` values (so packedWords(columns, bits) codes words and columns/groupSize scales
// per row). Scales are uint8 E8M0 for the microscaling modes; affine also has biases of the
// scales' format.
struct QuantizedMatrices {
    QuantizationMode mode = QuantizationMode::affine;
    int bits = 4;
    int groupSize = 64;
    int64_t count = 1;
    int64_t rows = 0;
    int64_t columns = 0;
    const uint32_t* codes = nullptr;
    const void* scales = nullptr;
    const void* biases = nullptr;
    KernelScalar scaleType = KernelScalar::float32;

    // Matrices anywhere in memory (each where a read left it, say): when codeTable is set,
    // matrix m's codes start at codeTable[m] and its scales (biases) at scaleTable[m]
    // (biasTable[m]); codes, scales and biases are then not read.
    const uint32_t* const* codeTable = nullptr;
    const void* const* scaleTable = nullptr;
    const void* const* biasTable = nullptr;

    int64_t wordsPerRow() const { return packedWords(columns, bits); }
    int64_t groupsPerRow() const { return columns / groupSize; }

    // Matrix m alone (count 1, no tables), wherever it is stored.
    QuantizedMatrices matrix(int64_t m) const {
        QuantizedMatrices one = *this;
        one.count = 1;
        one.codeTable = nullptr;
        one.scaleTable = nullptr;
        one.biasTable = nullptr;
        const int64_t scaleBytes = m * rows * groupsPerRow() * kernelScalarSize(scaleType);
        one.codes = codeTable != nullptr ? codeTable[m] : codes + m * rows * wordsPerRow();
        one.scales = scaleTable != nullptr ? scaleTable[m] : static_cast<const char*>(scales) + scaleBytes;
        if (biasTable != nullptr) {
            one.biases = biasTable[m];
        } else if (biases != nullptr) {
            one.biases = static_cast<const char*>(biases) + scaleBytes;
        }
        return one;
    }
};

// The products to compute. x holds `xMatrices` dense row-major matrices of `xRows` rows and
// K columns. With transpose the weights are (N, K) and the product is x . W^T; without it
// they are (K, N) and the product is x . W. Entry b of the output is the xRows x N product
// of x matrix lhs[b] with weight matrix rhs[b], in float32.
struct QuantizedProduct {
    QuantizedMatrices weights;
    bool transpose = true;
    const void* x = nullptr;
    KernelScalar xType = KernelScalar::float32;
    int64_t xMatrices = 1;
    int64_t xRows = 1;
    const uint32_t* lhs = nullptr;
    const uint32_t* rhs = nullptr;
    int64_t batch = 1;
    float* out = nullptr;
    // Outputs anywhere in memory: when set, entry b's xRows x N block starts at outTable[b]
    // (rows N values apart) instead of at out + b * xRows * N.
    float* const* outTable = nullptr;
    // Memory lent for the x rows as the kernels read them (ProductScratch.hpp): when set, they
    // are prepared there instead of in a block of their own, and the tasks borrow the blocks it
    // keeps for them, if any. Never changes a result.
    ProductScratch* scratch = nullptr;

    int64_t innerSize() const { return transpose ? weights.columns : weights.rows; }
    int64_t outputColumns() const { return transpose ? weights.rows : weights.columns; }
};

// Computes every product. An lhs or rhs entry outside its matrix count fails with
// std::out_of_range naming the entry before anything is computed. Rows that select the same
// weight matrix are computed together, so each selected matrix is read once per call. Each
// result's bits depend only on its x row, its weight row and the instruction set: never on the
// other rows of the call or the number of threads, so a prompt run whole or in pieces gives the
// same bytes.
void runQuantizedProduct(const QuantizedProduct& product);

// Name of the instruction set the vector kernels run with on this machine.
const char* quantizedProductTarget();

// The same products through plain scalar code (no SIMD); the reference for the vector paths.
void runQuantizedProductPortable(const QuantizedProduct& product);

}  // namespace tensor

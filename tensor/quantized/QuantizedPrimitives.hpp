// Graph nodes of the quantized operations: "Quantize" (quantize and dequantize),
// "QuantizedMatmul" and "GatherQMM", with their export parameters.
#pragma once

#include "tensor/core/Primitive.hpp"
#include "tensor/quantized/QuantizationMode.hpp"

namespace tensor {

struct QuantizationParameters {
    int groupSize = 64;
    int bits = 4;
    QuantizationMode mode = QuantizationMode::affine;
};

// Inputs (w) giving (codes, scales[, biases]), or with `dequantize` inputs
// (codes, scales[, biases]) giving the dense matrix.
class Quantize : public Primitive {
public:
    Quantize(Stream s, QuantizationParameters p, bool dequantize)
        : Primitive(s), parameters_(p), dequantize_(dequantize) {}
    const char* name() const override { return "Quantize"; }
    void write_parameters(ParameterWriter& w) const override;
    void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override;

private:
    QuantizationParameters parameters_;
    bool dequantize_;
};

// Inputs (x, codes, scales[, biases]); x and the quantized matrices share batch axes
// (or the matrices have none).
class QuantizedMatmul : public UnaryPrimitive {
public:
    QuantizedMatmul(Stream s, QuantizationParameters p, bool transpose)
        : UnaryPrimitive(s), parameters_(p), transpose_(transpose) {}
    const char* name() const override { return "QuantizedMatmul"; }
    void write_parameters(ParameterWriter& w) const override;
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    QuantizationParameters parameters_;
    bool transpose_;
};

// Inputs (x, codes, scales[, biases], lhs indices, rhs indices); indices are uint32 of
// one shape B and the output is B + (M, N).
class GatherQMM : public UnaryPrimitive {
public:
    GatherQMM(Stream s, QuantizationParameters p, bool transpose, bool leftSorted, bool rightSorted)
        : UnaryPrimitive(s),
          parameters_(p),
          transpose_(transpose),
          leftSorted_(leftSorted),
          rightSorted_(rightSorted) {}
    const char* name() const override { return "GatherQMM"; }
    void write_parameters(ParameterWriter& w) const override;
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    QuantizationParameters parameters_;
    bool transpose_;
    bool leftSorted_;
    bool rightSorted_;
};

}  // namespace tensor

// The operation of a graph node: what it is called, its parameters, and how it
// computes its outputs from evaluated inputs on the CPU.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tensor/core/Array.hpp"
#include "tensor/core/Device.hpp"

namespace tensor {

// Appends a primitive's parameters in the export encoding: little-endian numbers,
// i32 for ints and enumerations, u64 counts, u8 booleans, a shape as a list of i32,
// a dtype as i32 code + u8 size.
class ParameterWriter {
public:
    explicit ParameterWriter(std::vector<uint8_t>& out) : out_(out) {}
    void u8(uint8_t v) { out_.push_back(v); }
    void boolean(bool v) { out_.push_back(v ? 1 : 0); }
    void i32(int32_t v) { raw(&v, sizeof v); }
    void u64(uint64_t v) { raw(&v, sizeof v); }
    void f32(float v) { raw(&v, sizeof v); }
    void f64(double v) { raw(&v, sizeof v); }
    void i32_list(const std::vector<int32_t>& values) {
        u64(values.size());
        for (int32_t v : values) i32(v);
    }
    void shape(const Shape& s) { i32_list(s); }
    void dtype(Dtype d) {
        i32(d.code());
        u8(d.size);
    }

private:
    void raw(const void* p, size_t n) {
        const auto* b = static_cast<const uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);  // x86-64 and arm64 Linux are little-endian
    }
    std::vector<uint8_t>& out_;
};

class Primitive {
public:
    explicit Primitive(Stream stream) : stream_(stream) {}
    virtual ~Primitive() = default;
    Primitive(const Primitive&) = delete;
    Primitive& operator=(const Primitive&) = delete;

    // The name written to export files ("Add", "Reduce", "BitwiseBinary", ...).
    virtual const char* name() const = 0;
    // Computes `outputs` from evaluated `inputs`. Each output gets its storage here:
    // out.set_data(allocator::malloc(out.nbytes())) for fresh dense storage, or
    // out.copy_shared_buffer(...) for a view. Inputs are never written or donated.
    // Throwing fails the node (and its dependants); the waiter sees the exception.
    virtual void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) = 0;
    // The parameter bytes of the export file (nothing by default).
    virtual void write_parameters(ParameterWriter&) const {}
    // Same kind and equal parameters (the same name and parameter bytes by default).
    virtual bool is_equivalent(const Primitive& other) const;
    // A readable description, e.g. "Reduce Sum"; the name by default.
    virtual std::string description() const { return name(); }

    Stream stream() const { return stream_; }
    std::vector<uint8_t> parameter_bytes() const;

private:
    Stream stream_;
};

// Single-output primitives whose eval_cpu takes one output.
class UnaryPrimitive : public Primitive {
public:
    using Primitive::Primitive;
    void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) final { eval(inputs, outputs[0]); }
    virtual void eval(const std::vector<array>& inputs, array& out) = 0;
};

}  // namespace tensor

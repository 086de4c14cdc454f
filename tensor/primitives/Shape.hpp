// Shape primitives. Most produce views sharing the input's storage (broadcast,
// transpose, expand/squeeze, slices, splits, reshapes of row-contiguous data,
// same-size dtype views); concatenation and non-view reshapes copy.
#pragma once

#include "tensor/core/Primitive.hpp"

namespace tensor {

// "Broadcast" (parameter: the target shape).
class Broadcast : public UnaryPrimitive {
public:
    Broadcast(Stream s, Shape shape) : UnaryPrimitive(s), shape_(std::move(shape)) {}
    const char* name() const override { return "Broadcast"; }
    void write_parameters(ParameterWriter& w) const override { w.shape(shape_); }
    void eval(const std::vector<array>& inputs, array& out) override;
    const Shape& target_shape() const { return shape_; }

private:
    Shape shape_;
};

// "Reshape" (parameter: the shape as requested, possibly with -1).
class Reshape : public UnaryPrimitive {
public:
    Reshape(Stream s, Shape requested) : UnaryPrimitive(s), requested_(std::move(requested)) {}
    const char* name() const override { return "Reshape"; }
    void write_parameters(ParameterWriter& w) const override { w.shape(requested_); }
    void eval(const std::vector<array>& inputs, array& out) override;
    const Shape& requested_shape() const { return requested_; }

private:
    Shape requested_;
};

// "Flatten" (i32 start, i32 end).
class Flatten : public UnaryPrimitive {
public:
    Flatten(Stream s, int start, int end) : UnaryPrimitive(s), start_(start), end_(end) {}
    const char* name() const override { return "Flatten"; }
    void write_parameters(ParameterWriter& w) const override {
        w.i32(start_);
        w.i32(end_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    int start_;
    int end_;
};

// "Unflatten" (i32 axis, shape).
class Unflatten : public UnaryPrimitive {
public:
    Unflatten(Stream s, int axis, Shape shape) : UnaryPrimitive(s), axis_(axis), shape_(std::move(shape)) {}
    const char* name() const override { return "Unflatten"; }
    void write_parameters(ParameterWriter& w) const override {
        w.i32(axis_);
        w.shape(shape_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    int axis_;
    Shape shape_;
};

// Axis-list primitives: "ExpandDims", "Squeeze", "Transpose" (list i32 axes).
enum class AxesKind : uint8_t { ExpandDims, Squeeze, Transpose };

class AxesPrimitive : public UnaryPrimitive {
public:
    AxesPrimitive(Stream s, AxesKind kind, std::vector<int> axes)
        : UnaryPrimitive(s), kind_(kind), axes_(std::move(axes)) {}
    const char* name() const override;
    void write_parameters(ParameterWriter& w) const override { w.i32_list(axes_); }
    void eval(const std::vector<array>& inputs, array& out) override;
    AxesKind kind() const { return kind_; }
    const std::vector<int>& axes() const { return axes_; }

private:
    AxesKind kind_;
    std::vector<int> axes_;
};

// "Slice" (shapes start, stop, strides).
class Slice : public UnaryPrimitive {
public:
    Slice(Stream s, Shape start, Shape stop, Shape strides)
        : UnaryPrimitive(s), start_(std::move(start)), stop_(std::move(stop)), strides_(std::move(strides)) {}
    const char* name() const override { return "Slice"; }
    void write_parameters(ParameterWriter& w) const override {
        w.shape(start_);
        w.shape(stop_);
        w.shape(strides_);
    }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    Shape start_;
    Shape stop_;
    Shape strides_;
};

// "Split" (shape of cut positions, i32 axis): one view output per piece.
class Split : public Primitive {
public:
    Split(Stream s, Shape indices, int axis) : Primitive(s), indices_(std::move(indices)), axis_(axis) {}
    const char* name() const override { return "Split"; }
    void write_parameters(ParameterWriter& w) const override {
        w.shape(indices_);
        w.i32(axis_);
    }
    void eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) override;

private:
    Shape indices_;
    int axis_;
};

// "Concatenate" (i32 axis).
class Concatenate : public UnaryPrimitive {
public:
    Concatenate(Stream s, int axis) : UnaryPrimitive(s), axis_(axis) {}
    const char* name() const override { return "Concatenate"; }
    void write_parameters(ParameterWriter& w) const override { w.i32(axis_); }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    int axis_;
};

// "View" (parameter: the dtype): reinterprets the bytes of the elements in logical
// row-major order.
class View : public UnaryPrimitive {
public:
    View(Stream s, Dtype dtype) : UnaryPrimitive(s), dtype_(dtype) {}
    const char* name() const override { return "View"; }
    std::string description() const override { return "View " + std::string(dtype_name(dtype_)); }
    void write_parameters(ParameterWriter& w) const override { w.dtype(dtype_); }
    void eval(const std::vector<array>& inputs, array& out) override;

private:
    Dtype dtype_;
};

}  // namespace tensor

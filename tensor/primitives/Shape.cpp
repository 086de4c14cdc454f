/*
 * Changes the shape or layout of arrays, mostly by computing new strides and a start offset over
 * the input's storage and passing them to make_view, so no elements move. Strides and offsets
 * count elements, not bytes. Copies happen in concatenation, and in reshapes and size-changing
 * dtype views whose input is not row-contiguous. Result shapes are already set in the outputs when
 * eval runs.
 */
#include "tensor/primitives/Shape.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tensor/kernels/Elementwise.hpp"

namespace tensor {
namespace {

// Row-contiguous inputs are reshaped as views; anything else is copied first.
void reshapeInto(const array& in, array& out) {
    // Fresh row-major strides fit only data that already lies in that order without gaps; a
    // transposed input would be read in the wrong order.
    if (in.flags().row_contiguous) {
        kernels::make_view(in, out, row_major_strides(out.shape()), 0);
    } else {
        kernels::copy(in, out);
    }
}

}  // namespace

void Broadcast::eval(const std::vector<array>& inputs, array& out) {
    const array& in = inputs[0];
    const Shape& outShape = out.shape();
    Strides strides(outShape.size(), 0);
    // Shapes are aligned at their last axes. The output rank must not be below the input rank, or
    // this unsigned subtraction wraps around.
    const size_t lead = outShape.size() - in.shape().size();
    for (size_t i = 0; i < in.shape().size(); ++i) {
        // Stride 0 rereads the same element along a stretched axis. A dense (3, 1) input with
        // strides (1, 1), broadcast to (2, 3, 4), gets (0, 1, 0).
        strides[lead + i] = (in.shape()[i] == 1 && outShape[lead + i] != 1) ? 0 : in.strides()[i];
    }
    kernels::make_view(in, out, strides, 0);
}

// The next three evaluate alike, since the target shape comes from out; they differ in the
// parameters they record.
void Reshape::eval(const std::vector<array>& inputs, array& out) { reshapeInto(inputs[0], out); }
void Flatten::eval(const std::vector<array>& inputs, array& out) { reshapeInto(inputs[0], out); }
void Unflatten::eval(const std::vector<array>& inputs, array& out) { reshapeInto(inputs[0], out); }

const char* AxesPrimitive::name() const {
    switch (kind_) {
        case AxesKind::ExpandDims:
            return "ExpandDims";
        case AxesKind::Squeeze:
            return "Squeeze";
        case AxesKind::Transpose:
            return "Transpose";
    }
    return "Transpose";
}

void AxesPrimitive::eval(const std::vector<array>& inputs, array& out) {
    const array& in = inputs[0];
    const Strides& inStrides = in.strides();
    Strides strides;
    switch (kind_) {
        case AxesKind::Transpose:
            // Output axis i takes the stride of input axis axes_[i]: strides (12, 4, 1) with axes
            // (2, 0, 1) become (1, 12, 4).
            for (int axis : axes_) strides.push_back(inStrides[static_cast<size_t>(axis)]);
            break;
        case AxesKind::Squeeze: {
            for (size_t i = 0; i < inStrides.size(); ++i) {
                // Axes are matched against input positions from 0 up, so a negative axis would
                // match nothing and leave one stride too many.
                if (std::find(axes_.begin(), axes_.end(), static_cast<int>(i)) == axes_.end()) {
                    strides.push_back(inStrides[i]);
                }
            }
            break;
        }
        case AxesKind::ExpandDims: {
            size_t next = 0;
            for (size_t i = 0; i < out.shape().size(); ++i) {
                // Here the axes are positions in the output. An inserted axis has size 1, so its
                // stride is never stepped over; the input's strides fill the other places in
                // order.
                if (std::find(axes_.begin(), axes_.end(), static_cast<int>(i)) != axes_.end()) {
                    strides.push_back(1);
                } else {
                    strides.push_back(inStrides[next++]);
                }
            }
            break;
        }
    }
    kernels::make_view(in, out, strides, 0);
}

void Slice::eval(const std::vector<array>& inputs, array& out) {
    const array& in = inputs[0];
    Strides strides(in.strides().size());
    int64_t offset = 0;
    for (size_t i = 0; i < strides.size(); ++i) {
        // Start 2 with step 3 on an axis of stride 4 gives a view stride of 12 and adds 8 to the
        // offset.
        strides[i] = in.strides()[i] * strides_[i];
        // For an empty result the offset stays 0, since a start at the end of the axis would point
        // past the data.
        if (out.size() > 0) offset += static_cast<int64_t>(start_[i]) * in.strides()[i];
    }
    kernels::make_view(in, out, strides, offset);
}

// Piece k begins at cut k - 1, and the first at 0: cuts (2, 5) give starts 0, 2 and 5. Piece
// lengths come from the output shapes.
void Split::eval_cpu(const std::vector<array>& inputs, std::vector<array>& outputs) {
    const array& in = inputs[0];
    const size_t axis = static_cast<size_t>(axis_);
    const int32_t length = in.shape()[axis];
    int32_t start = 0;
    for (size_t k = 0; k < outputs.size(); ++k) {
        const int32_t begin = std::clamp(start, 0, length);
        int64_t offset = 0;
        if (outputs[k].size() > 0) offset = static_cast<int64_t>(begin) * in.strides()[axis];
        kernels::make_view(in, outputs[k], in.strides(), offset);
        // The last piece has no cut after it, hence the bound check.
        if (k < indices_.size()) start = indices_[k];
    }
}

void Concatenate::eval(const std::vector<array>& inputs, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    const Strides outStrides = row_major_strides(out.shape());
    char* base = out.data<char>();
    int64_t position = 0;
    const size_t axis = static_cast<size_t>(axis_);
    for (const array& in : inputs) {
        if (in.size() > 0) {
            // Each input is written through the strides of the whole output, so its rows may land
            // apart. Joining (2, 3) and (2, 2) on axis 1 gives output strides (5, 1), and the
            // second input starts at element 3.
            kernels::copy_into(in, base + position * outStrides[axis] * static_cast<int64_t>(out.itemsize()),
                               outStrides, out.dtype());
        }
        position += in.shape()[axis];
    }
}

void View::eval(const std::vector<array>& inputs, array& out) {
    const array& in = inputs[0];
    // With equal item sizes each element keeps its place, so any strides carry over unchanged.
    if (in.itemsize() == out.itemsize()) {
        kernels::make_view(in, out, in.strides(), 0);
        return;
    }
    // A new item size makes the old strides meaningless, but gapless row-major bytes can be reread
    // directly: four 4-byte items become eight 2-byte ones.
    if (in.flags().row_contiguous) {
        const ArrayFlags flags;
        out.copy_shared_buffer(in, row_major_strides(out.shape()), flags, out.size(), 0);
        return;
    }
    // Gather the bytes in logical order, then read them as the new dtype.
    auto buffer = allocator::malloc(in.nbytes());
    kernels::copy_into(in, buffer.raw_ptr(), row_major_strides(in.shape()), in.dtype());
    auto data = std::make_shared<Data>(buffer, in.nbytes());
    // Fetched before data is moved from, as the shared pointer could already be empty when the
    // arguments of the call are evaluated.
    void* ptr = data->ptr();
    out.set_data(std::move(data), ptr, 0, row_major_strides(out.shape()), ArrayFlags{}, out.size());
}

}  // namespace tensor

/*
 * Picks elements of a source array at positions held in an index array. Both eval methods allocate
 * a dense output, walk the strided inputs in runs and split the work into chunks that write
 * separate ranges of the output. Every index they use goes through one reader, which wraps
 * negative values and throws on bad ones; parallel_for rethrows that error to the caller. Gather
 * copies a whole slice per index, GatherAxis a single element.
 */
#include "tensor/primitives/Indexing.hpp"

#include <cstring>
#include <stdexcept>
#include <string>

#include "tensor/kernels/Convert.hpp"
#include "tensor/kernels/Strided.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace tensor {
namespace {

// Indices read as int64 (unsigned values beyond int64 stay out of range), checked
// against [-n, n) and wrapped once.
class IndexReader {
public:
    // Keeps a reference to indices and the bare op pointer, so both must outlive the reader; the
    // callers pass string literals for op. Signedness is settled once here instead of for each
    // element.
    IndexReader(const array& indices, int64_t extent, const char* op)
        : indices_(indices), extent_(extent), op_(op), unsigned_(is_unsigned(indices.dtype())) {}

    // The offset counts elements from the array's data pointer, not bytes. With extent 5, index -1
    // becomes 4 and -5 becomes 0, while -6 and 5 throw; with extent 0 every index throws.
    int64_t at(int64_t elementOffset) const {
        const char* p = static_cast<const char*>(indices_.desc().dataPtr) +
                        elementOffset * static_cast<int64_t>(indices_.itemsize());
        int64_t value;
        if (unsigned_) {
            const uint64_t raw = detail::read_as_uint64(p, indices_.dtype());
            // Compared before the cast to int64: the largest uint64 value would otherwise turn
            // into -1 and pass as the last element.
            if (raw >= static_cast<uint64_t>(extent_)) fail(std::to_string(raw));
            return static_cast<int64_t>(raw);
        }
        value = detail::read_as_int64(p, indices_.dtype());
        if (value < -extent_ || value >= extent_) fail(std::to_string(value));
        return value < 0 ? value + extent_ : value;
    }

private:
    [[noreturn]] void fail(const std::string& index) const {
        throw std::out_of_range(std::string("[") + op_ + "] Index " + index + " is out of bounds for an axis of size " +
                                std::to_string(extent_) + ".");
    }
    const array& indices_;
    int64_t extent_;
    const char* op_;
    bool unsigned_;
};

// Constant sizes let the compiler reduce memcpy to a plain load and store. Copying raw bytes also
// keeps the gathers independent of the dtype.
void copyElement(char* dst, const char* src, size_t size) {
    switch (size) {
        case 1:
            *dst = *src;
            break;
        case 2:
            std::memcpy(dst, src, 2);
            break;
        case 4:
            std::memcpy(dst, src, 4);
            break;
        default:
            std::memcpy(dst, src, size);
            break;
    }
}

}  // namespace

void Gather::eval(const std::vector<array>& inputs, array& out) {
    const array& source = inputs[0];
    const array& indices = inputs[1];
    out.set_data(allocator::malloc(out.nbytes()));
    if (out.size() == 0) return;
    const size_t axis = static_cast<size_t>(axes_[0]);
    const int64_t extent = source.shape()[axis];
    const IndexReader reader(indices, extent, "take");
    // The slice read for one index: every axis but `axis` in full.
    Shape sliceShape = sliceSizes_;
    const kernels::StridedLayout slice = kernels::collapse(sliceShape, {source.strides()});
    const size_t sliceElements = slice.size;
    const kernels::StridedLayout indexLayout = kernels::collapse(indices.shape(), {indices.strides()});
    const size_t count = indices.size();
    const char* src = static_cast<const char*>(source.desc().dataPtr);
    char* dst = out.data<char>();
    const size_t size = source.itemsize();
    // Strides count elements, which is why the address computations below multiply by the item
    // size.
    const int64_t axisStride = source.strides()[axis];
    const int64_t sliceInner = kernels::inner_stride(slice, 0);
    const int64_t indexInner = kernels::inner_stride(indexLayout, 0);
    // The grain counts indices but is chosen by elements copied, about 16384 per chunk: slices of
    // 1024 elements give a grain of 16, and slices above 16384 give 1.
    parallel_for(
        count, std::max<size_t>(1, (size_t{1} << 14) / std::max<size_t>(sliceElements, 1)),
        [&](size_t begin, size_t end) {
            // position is the logical number of the run's first index and alone decides where its
            // slice lands in the output, so chunks never overlap. offsets[0] is where that index
            // is stored; the next ones follow at indexInner steps.
            kernels::for_each_run(indexLayout, begin, end, [&](const int64_t* offsets, size_t n, size_t position) {
                for (size_t i = 0; i < n; ++i) {
                    const int64_t row = reader.at(offsets[0] + static_cast<int64_t>(i) * indexInner);
                    // The index fixes the place along the gathered axis; the inner walk adds the
                    // offsets within the slice.
                    const char* from = src + row * axisStride * static_cast<int64_t>(size);
                    char* to = dst + (position + i) * sliceElements * size;
                    kernels::for_each_run(slice, 0, sliceElements, [&](const int64_t* o, size_t m, size_t at) {
                        // Adjacent source elements move in one memcpy per run; otherwise they are
                        // collected one by one, sliceInner apart.
                        if (sliceInner == 1) {
                            std::memcpy(to + at * size, from + o[0] * static_cast<int64_t>(size), m * size);
                        } else {
                            for (size_t j = 0; j < m; ++j) {
                                copyElement(
                                    to + (at + j) * size,
                                    from + (o[0] + static_cast<int64_t>(j) * sliceInner) * static_cast<int64_t>(size),
                                    size);
                            }
                        }
                    });
                }
            });
        });
}

void GatherAxis::eval(const std::vector<array>& inputs, array& out) {
    const array& source = inputs[0];
    const array& indices = inputs[1];
    out.set_data(allocator::malloc(out.nbytes()));
    if (out.size() == 0) return;
    const size_t axis = static_cast<size_t>(axis_);
    const int64_t extent = source.shape()[axis];
    const IndexReader reader(indices, extent, "take_along_axis");
    Strides sourceStrides = source.strides();
    // Must be read before the stride is zeroed below, because it scales the index later.
    const int64_t axisStride = sourceStrides[axis];
    sourceStrides[axis] = 0;  // the position along the axis comes from the index
    // Walks source and indices in step over the output shape: offsets[0] is the source position
    // without the gathered axis, offsets[1] the position of the index.
    const kernels::StridedLayout layout = kernels::collapse(out.shape(), {sourceStrides, indices.strides()});
    const char* src = static_cast<const char*>(source.desc().dataPtr);
    char* dst = out.data<char>();
    const size_t size = source.itemsize();
    const int64_t sourceInner = kernels::inner_stride(layout, 0);
    const int64_t indexInner = kernels::inner_stride(layout, 1);
    parallel_for(out.size(), size_t{1} << 14, [&](size_t begin, size_t end) {
        kernels::for_each_run(layout, begin, end, [&](const int64_t* offsets, size_t n, size_t position) {
            for (size_t i = 0; i < n; ++i) {
                const int64_t step = static_cast<int64_t>(i);
                const int64_t row = reader.at(offsets[1] + step * indexInner);
                // For a dense 2x3 source and axis 1, the strides (3, 1) become (3, 0). Output
                // element (1, 0) with index 2 then reads source element 3 + 2 * 1 = 5.
                copyElement(dst + (position + i) * size,
                            src + (offsets[0] + step * sourceInner + row * axisStride) * static_cast<int64_t>(size),
                            size);
            }
        });
    });
}

}  // namespace tensor

/*
 * Builds arrays that either hold memory or stand for a recorded operation, and controls how memory
 * gets attached to them. Host values pass through initFromHost and foreign pointers through Data;
 * both end in attachDense, which marks the array available. Lazy arrays start with a shape, dtype,
 * primitive and inputs, and get memory later through set_data or copy_shared_buffer, which leave
 * the status unchanged. Outputs of one operation live in a single block of descriptors, so holding
 * one keeps its siblings alive.
 */
#include "tensor/core/Array.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "tensor/core/Eval.hpp"
#include "tensor/core/KernelContext.hpp"
#include "tensor/core/Primitive.hpp"
#include "tensor/kernels/Convert.hpp"

namespace tensor {

std::shared_ptr<Data> Data::wrap(void* ptr, std::function<void(void*)> release) {
    std::shared_ptr<Data> data;
    try {
        data = std::make_shared<Data>(WrapTag{}, ptr);
    } catch (...) {
        // Once wrap is called the memory is its responsibility, so a failed allocation must still
        // release it. The callback is stored only after this point, which rules out a second call.
        if (release) release(ptr);
        throw;
    }
    data->release_ = std::move(release);
    return data;
}

// Separate from wrap because the byte size is known only after the shape has been checked. The
// destructor calls unwrap only if this has run.
void Data::count_wrapped(size_t bytes) {
    buffer_ = allocator::wrap(buffer_.raw_ptr(), bytes);
    bytes_ = bytes;
    counted_ = true;
}

Data::~Data() {
    if (wrapped_) {
        // The allocator's record goes first, while the pointer still refers to live memory; the
        // release callback may free it.
        if (counted_) allocator::unwrap(buffer_);
        if (release_) release_(buffer_.raw_ptr());
    } else {
        allocator::free(buffer_);
    }
}

size_t shape_size(const Shape& shape) {
    size_t total = 1;
    for (int32_t dim : shape) {
        if (dim < 0) {
            throw std::invalid_argument("[array] Negative dimensions not allowed in shape " + shape_text(shape) + ".");
        }
        // Dividing the limit tests for overflow without causing it. The zero check avoids dividing
        // by zero; an empty shape leaves the total at 1, the size of a scalar.
        if (dim != 0 && total > std::numeric_limits<size_t>::max() / static_cast<size_t>(dim)) {
            throw std::invalid_argument("[array] Shape " + shape_text(shape) + " has too many elements.");
        }
        total *= static_cast<size_t>(dim);
    }
    return total;
}

Strides row_major_strides(const Shape& shape) {
    Strides strides(shape.size(), 1);
    int64_t stride = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        strides[i] = stride;
        // A zero dimension counts as 1 so that the outer strides do not collapse to 0: (2,3,4)
        // gives 12, 4, 1 and (2,0,4) gives 4, 4, 1.
        stride *= std::max<int64_t>(shape[i], 1);
    }
    return strides;
}

// Compares the strides with those of a dense layout, once from the last axis and once from the
// first. For shape (2,3), strides (3,1) are row contiguous and (1,2) are column contiguous.
ArrayFlags layout_flags(const Shape& shape, const Strides& strides) {
    ArrayFlags flags;
    int64_t expected = 1;
    bool row = true;
    size_t size = 1;
    for (size_t i = shape.size(); i-- > 0;) {
        size *= static_cast<size_t>(shape[i]);
        // An axis of length 1 is never stepped along, so its stride can be anything without
        // breaking contiguity.
        if (shape[i] == 1) continue;
        if (strides[i] != expected) row = false;
        expected *= shape[i];
    }
    expected = 1;
    bool col = true;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (shape[i] == 1) continue;
        if (strides[i] != expected) col = false;
        expected *= shape[i];
    }
    // An array without elements has nothing to lay out and counts as contiguous both ways,
    // whatever its strides.
    if (size == 0) row = col = true;
    flags.row_contiguous = row;
    flags.col_contiguous = col;
    flags.contiguous = row || col;
    return flags;
}

std::string shape_text(const Shape& shape) {
    std::string text = "(";
    for (size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += ",";
        text += std::to_string(shape[i]);
    }
    return text + ")";
}

namespace detail {

namespace {
template <typename Target>
Target readAs(const void* ptr, Dtype dtype) {
    return kernels::dispatch_dtype(dtype, [ptr](auto t) -> Target {
        using T = decltype(t);
        T v;
        // memcpy allows a pointer that is not aligned for T, where a cast and a read would be
        // undefined.
        std::memcpy(&v, ptr, sizeof v);
        return kernels::convert_value<Target>(v);
    });
}
}  // namespace

double read_as_double(const void* ptr, Dtype dtype) { return readAs<double>(ptr, dtype); }
int64_t read_as_int64(const void* ptr, Dtype dtype) { return readAs<int64_t>(ptr, dtype); }
uint64_t read_as_uint64(const void* ptr, Dtype dtype) { return readAs<uint64_t>(ptr, dtype); }

}  // namespace detail

namespace {

// Element count of a shape whose byte size (at any dtype) cannot overflow.
size_t checkedElements(const Shape& shape) {
    const size_t size = shape_size(shape);
    if (size > std::numeric_limits<size_t>::max() / 16) {
        throw std::invalid_argument("[array] Shape " + shape_text(shape) + " has too many bytes.");
    }
    return size;
}

std::shared_ptr<ArrayDesc> leafDesc(Shape shape, Dtype dtype) {
    auto desc = std::make_shared<ArrayDesc>();
    // The size has to be computed before the shape is moved away.
    desc->size = checkedElements(shape);
    desc->shape = std::move(shape);
    desc->dtype = dtype;
    return desc;
}

void attachDense(ArrayDesc& desc, std::shared_ptr<Data> data) {
    desc.dataPtr = data->ptr();
    desc.data = std::move(data);
    desc.offset = 0;
    desc.strides = row_major_strides(desc.shape);
    desc.dataSize = desc.size;
    desc.flags = ArrayFlags{};
    // Stored last with release ordering, so a thread that sees available through an acquire load
    // also sees the pointer, strides and sizes written above.
    desc.status.store(ArrayStatus::available, std::memory_order_release);
}

void requireComputable(Dtype dtype) {
    if (!is_computable(dtype)) {
        throw std::invalid_argument("[array] Arrays of " + std::string(dtype_name(dtype)) + " are not supported.");
    }
}

}  // namespace

// Replaces desc_ with a new descriptor, then copies or converts the values into newly allocated
// memory. The caller's buffer is not kept.
void array::initFromHost(const void* values, Dtype sourceDtype, size_t count, Shape shape, Dtype dtype) {
    requireComputable(dtype);
    desc_ = leafDesc(std::move(shape), dtype);
    if (count != desc_->size) {
        throw std::invalid_argument("[array] Data size " + std::to_string(count) + " does not match shape " +
                                    shape_text(desc_->shape) + ".");
    }
    auto data = std::make_shared<Data>(allocator::malloc(nbytes()), nbytes());
    // With no elements the source pointer is not touched, so it may be null.
    if (count > 0) {
        if (sourceDtype == dtype) {
            std::memcpy(data->ptr(), values, nbytes());
        } else if (sourceDtype == float64) {
            // Doubles are converted to the target in one step, so a value is not rounded through
            // an intermediate type first.
            const double* in = static_cast<const double*>(values);
            kernels::dispatch_dtype(dtype, [&](auto t) {
                using T = decltype(t);
                if constexpr (!std::is_same_v<T, double>) {
                    T* out = static_cast<T*>(data->ptr());
                    for (size_t i = 0; i < count; ++i) out[i] = kernels::convert_value<T>(in[i]);
                }
            });
        } else {
            kernels::convert_function(sourceDtype, dtype)(values, 1, data->ptr(), count);
        }
    }
    attachDense(*desc_, std::move(data));
}

array array::weakNumber(double floating, int64_t integer, WeakKind kind) {
    array result(std::shared_ptr<ArrayDesc>{});
    switch (kind) {
        case WeakKind::boolean: {
            const bool v = integer != 0;
            result.initFromHost(&v, bool_, 1, {}, bool_);
            break;
        }
        case WeakKind::integer:
            // 2147483647 still becomes int32, while 2147483648 needs int64.
            if (integer >= std::numeric_limits<int32_t>::min() && integer <= std::numeric_limits<int32_t>::max()) {
                const int32_t v = static_cast<int32_t>(integer);
                result.initFromHost(&v, int32, 1, {}, int32);
            } else {
                result.initFromHost(&integer, int64, 1, {}, int64);
            }
            break;
        default:
            result.initFromHost(&floating, float64, 1, {}, float32);
            break;
    }
    // Set at the end because initFromHost installs a new descriptor and would lose an earlier
    // setting.
    result.desc_->weak = kind;
    return result;
}

array::array(float16_t value) { initFromHost(&value, float16, 1, {}, float16); }
array::array(bfloat16_t value) { initFromHost(&value, bfloat16, 1, {}, bfloat16); }

array::array(std::initializer_list<float> values) {
    initFromHost(values.begin(), float32, values.size(), {static_cast<int32_t>(values.size())}, float32);
}
array::array(std::initializer_list<int> values) {
    initFromHost(values.begin(), int32, values.size(), {static_cast<int32_t>(values.size())}, int32);
}
array::array(std::initializer_list<bool> values) {
    initFromHost(values.begin(), bool_, values.size(), {static_cast<int32_t>(values.size())}, bool_);
}

array::array(void* data, Shape shape, Dtype dtype, std::function<void(void*)> release) {
    // Own the memory first so that a refusal below still releases it exactly once.
    std::shared_ptr<Data> storage = Data::wrap(data, std::move(release));
    requireComputable(dtype);
    if (data == nullptr) {
        throw std::invalid_argument("[array] Cannot wrap a null pointer.");
    }
    desc_ = leafDesc(std::move(shape), dtype);
    // A 4-byte dtype at address 1002 leaves remainder 2 and takes the copying path.
    if (reinterpret_cast<uintptr_t>(data) % dtype.size != 0) {
        // Elements that are not aligned to their own size cannot be read as C++
        // values without undefined behaviour: keep a copy and release the caller's
        // memory right away (still exactly once).
        auto copy = std::make_shared<Data>(allocator::malloc(nbytes()), nbytes());
        if (nbytes() > 0) std::memcpy(copy->ptr(), data, nbytes());
        storage.reset();
        attachDense(*desc_, std::move(copy));
        return;
    }
    // Done only for memory that is kept; the copy above is counted by its own allocation.
    storage->count_wrapped(nbytes());
    attachDense(*desc_, std::move(storage));
}

// Records the operation only: nothing is allocated or computed, and there is no data to read until
// evaluation attaches it.
array::array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<array> inputs) {
    desc_ = leafDesc(std::move(shape), dtype);
    desc_->primitive = std::move(primitive);
    desc_->inputs = std::move(inputs);
}

std::vector<array> array::make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                      const std::shared_ptr<Primitive>& primitive, const std::vector<array>& inputs) {
    const size_t n = shapes.size();
    if (n == 0 || dtypes.size() != n) {
        throw std::invalid_argument("[array] make_arrays needs one dtype per shape.");
    }
    struct Group {
        explicit Group(size_t count) : descs(new ArrayDesc[count]) {}
        std::unique_ptr<ArrayDesc[]> descs;
    };
    // One shared owner holds all the descriptors, and each returned pointer refers to one element
    // while sharing that ownership. This is what lets outputs() reach a sibling by adding to
    // firstSibling.
    auto owner = std::make_shared<Group>(n);
    ArrayDesc* group = owner->descs.get();
    std::vector<array> outputs;
    outputs.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        ArrayDesc& d = group[i];
        d.size = checkedElements(shapes[i]);
        d.shape = std::move(shapes[i]);
        d.dtype = dtypes[i];
        d.primitive = primitive;
        d.inputs = inputs;
        d.firstSibling = &group[0];
        d.position = static_cast<uint32_t>(i);
        d.siblingCount = static_cast<uint32_t>(n);
        outputs.emplace_back(std::shared_ptr<ArrayDesc>(owner, &d));
    }
    return outputs;
}

int32_t array::shape(int dim) const {
    const int n = ndim();
    // For three dimensions, -1 becomes 2, while -4 becomes -1 and is refused.
    const int axis = dim < 0 ? dim + n : dim;
    if (axis < 0 || axis >= n) {
        throw std::invalid_argument("[shape] Invalid axis " + std::to_string(dim) + " for array with " +
                                    std::to_string(n) + " dimensions.");
    }
    return desc_->shape[static_cast<size_t>(axis)];
}

int64_t array::strides(int dim) const {
    const int n = ndim();
    const int axis = dim < 0 ? dim + n : dim;
    // An axis that is still negative turns into a huge index in the cast, so at() throws for it as
    // for one that is too large.
    return desc_->strides.at(static_cast<size_t>(axis));
}

Primitive& array::primitive() const {
    if (!desc_->primitive) {
        throw std::logic_error("[primitive] The array has no primitive (a leaf or an evaluated array).");
    }
    return *desc_->primitive;
}

std::vector<array> array::outputs() const {
    std::vector<array> result;
    result.reserve(desc_->siblingCount);
    for (uint32_t i = 0; i < desc_->siblingCount; ++i) {
        // Shares ownership with this array's descriptor while pointing at the sibling, so the
        // result stays valid after this array is gone.
        result.emplace_back(std::shared_ptr<ArrayDesc>(desc_, desc_->firstSibling + i));
    }
    return result;
}

std::vector<array> array::siblings() const {
    std::vector<array> result;
    for (uint32_t i = 0; i < desc_->siblingCount; ++i) {
        if (i != desc_->position) result.emplace_back(std::shared_ptr<ArrayDesc>(desc_, desc_->firstSibling + i));
    }
    return result;
}

// The status matters as well: a leaf holding data has no primitive either, but attachDense has
// made it available.
bool array::is_placeholder() const { return desc_->primitive == nullptr && status() == ArrayStatus::unscheduled; }

void array::eval() {
    // A scheduled array does not return early; it still goes through tensor::eval.
    if (status() == ArrayStatus::available) return;
    tensor::eval({*this});
}

void array::wait() const { detail::wait_for(*this); }

void* array::checkedDataPtr() const {
    const ArrayStatus s = status();
    // Kernels read their inputs and fill their outputs while these are scheduled.
    if (s != ArrayStatus::available && !(s == ArrayStatus::scheduled && detail::runningKernel)) {
        throw std::logic_error("[data] Attempting to read the data of an array that has not been evaluated.");
    }
    return desc_->dataPtr;
}

// True only when the array covers its storage exactly. A view of 4 float32 elements in a 40-byte
// buffer fails because it accounts for just 16 bytes, even if it starts at the front.
bool array::owns_whole_buffer() const {
    if (status() != ArrayStatus::available || !desc_->data) return false;
    return desc_->dataPtr == desc_->data->ptr() && desc_->flags.row_contiguous && desc_->dataSize == desc_->size &&
           desc_->data->bytes() == nbytes();
}

void array::set_data(allocator::Buffer buffer) {
    // Memory a step plan placed comes with the plan's own storage record (the tag), so that
    // attaching it allocates nothing.
    if (const void* tag = buffer.placed_tag()) {
        // The tag points to a shared_ptr, which is copied here, so the array shares ownership of
        // that record and must not outlast the tag's validity before this copy is made.
        desc_->data = *static_cast<const std::shared_ptr<Data>*>(tag);
    } else {
        desc_->data = std::make_shared<Data>(buffer, nbytes());
    }
    desc_->dataPtr = buffer.raw_ptr();
    desc_->offset = 0;
    // Dense strides written in place: a node evaluated again reuses its strides' storage.
    Strides& strides = desc_->strides;
    strides.resize(desc_->shape.size());
    int64_t stride = 1;
    for (size_t i = desc_->shape.size(); i-- > 0;) {
        strides[i] = stride;
        stride *= std::max<int64_t>(desc_->shape[i], 1);
    }
    desc_->flags = ArrayFlags{};
    desc_->dataSize = desc_->size;
}

// Stores the layout as given, without checking it, so strides, flags and dataSize must already
// agree with the shape and stay inside the storage.
void array::set_data(std::shared_ptr<Data> data, void* dataPtr, int64_t offset, Strides strides, ArrayFlags flags,
                     size_t dataSize) {
    desc_->data = std::move(data);
    desc_->dataPtr = dataPtr;
    desc_->offset = offset;
    desc_->strides = std::move(strides);
    desc_->flags = flags;
    desc_->dataSize = dataSize;
}

// The offset counts elements of this array from where the other one starts, not from the start of
// the storage. If the other starts at element 10 and offset is 3, the stored offset is 13,
// assuming equal item sizes.
void array::copy_shared_buffer(const array& other, Strides strides, ArrayFlags flags, size_t dataSize, int64_t offset) {
    const ArrayDesc& src = other.desc();
    char* ptr = static_cast<char*>(src.dataPtr);
    // A null pointer is passed on unchanged, since adding an offset to it would be undefined.
    if (ptr != nullptr) ptr += offset * static_cast<int64_t>(itemsize());
    int64_t bufferOffset = 0;
    if (ptr != nullptr && src.data) {
        bufferOffset = (ptr - static_cast<char*>(src.data->ptr())) / static_cast<int64_t>(itemsize());
    }
    set_data(src.data, ptr, bufferOffset, std::move(strides), flags, dataSize);
}

// Takes over the other array's layout whole, so both need the same shape and item size for the
// strides and offset to fit.
void array::copy_shared_buffer(const array& other) {
    const ArrayDesc& src = other.desc();
    set_data(src.data, src.dataPtr, src.offset, src.strides, src.flags, src.dataSize);
}

}  // namespace tensor

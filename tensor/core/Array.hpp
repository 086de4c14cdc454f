// `array`: a reference-counted handle to an immutable node of the lazy graph.
// A node is either a leaf holding data (host copies, wrapped caller memory,
// evaluated results) or an operation (primitive + inputs) that `eval` computes.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "tensor/core/Dtype.hpp"
#include "tensor/memory/Allocator.hpp"

namespace tensor {

using Shape = std::vector<int32_t>;
using Strides = std::vector<int64_t>;

class Primitive;
class array;

// The storage of an evaluated array, shared by every view over it. Allocated
// storage returns to the allocator when the last view goes; wrapped caller memory
// runs its release callback exactly once instead, on whichever thread that is.
class Data {
public:
    // Allocated storage of which the first `bytes` bytes are in use.
    Data(allocator::Buffer buffer, size_t bytes) : buffer_(buffer), bytes_(bytes) {}
    // Caller memory: `release(ptr)` runs exactly once when this storage goes (also if
    // this call throws). Counted in the figures only after count_wrapped().
    static std::shared_ptr<Data> wrap(void* ptr, std::function<void(void*)> release);
    ~Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    // Starts counting `bytes` of wrapped memory as active.
    void count_wrapped(size_t bytes);

    void* ptr() const { return buffer_.raw_ptr(); }
    // Bytes counted by the allocator (allocated lengths are rounded up).
    size_t size() const { return buffer_.size(); }
    // Bytes in use by the array that created the storage.
    size_t bytes() const { return bytes_; }
    bool wrapped() const { return wrapped_; }

private:
    struct WrapTag {};

public:
    Data(WrapTag, void* ptr) : buffer_(ptr, 0), wrapped_(true) {}

private:
    allocator::Buffer buffer_;
    size_t bytes_ = 0;
    std::function<void(void*)> release_;
    bool wrapped_ = false;
    bool counted_ = false;
};

// Layout facts of an evaluated array.
struct ArrayFlags {
    bool contiguous = true;      // elements fill a dense span of data_size elements
    bool row_contiguous = true;  // dense row-major
    bool col_contiguous = true;  // dense column-major
};

enum class ArrayStatus : uint32_t {
    unscheduled,  // an operation not yet handed to a stream (or a trace placeholder)
    scheduled,    // handed to a stream; inputs may already be detached
    available,    // data present
    failed,       // its kernel (or an input's) raised an error
};

// How a plain C++ number became this 0-D array (it then takes the other operand's
// dtype in binary operations).
enum class WeakKind : uint8_t { none, boolean, integer, floating };

// A node. Sibling outputs of one primitive are allocated together and share one
// reference count, so siblings never keep each other alive in a cycle.
struct ArrayDesc {
    Shape shape;
    Dtype dtype = float32;
    WeakKind weak = WeakKind::none;
    std::atomic<ArrayStatus> status{ArrayStatus::unscheduled};
    std::atomic<bool> hasWaiter{false};  // someone may block on status

    // Graph (cleared when the node is evaluated).
    std::shared_ptr<Primitive> primitive;
    std::vector<array> inputs;
    ArrayDesc* firstSibling = this;  // outputs of one primitive are contiguous
    uint32_t position = 0;           // this output's index among its siblings
    uint32_t siblingCount = 1;

    // Data (valid once status is available).
    std::shared_ptr<Data> data;
    void* dataPtr = nullptr;  // first element of this view
    int64_t offset = 0;       // elements from the start of the buffer
    Strides strides;          // in elements
    size_t dataSize = 0;      // elements spanned when contiguous
    ArrayFlags flags;
    std::exception_ptr error;  // when failed

    uint64_t visit = 0;  // graph walk mark, guarded by the evaluation lock
    size_t size = 1;     // number of elements
};

class array {
public:
    // ---- Construction from values ------------------------------------------------
    // A plain number: a 0-D array that adapts to the dtype of the array it is
    // combined with (integers int32 or int64, floating numbers float32, bools bool
    // when used alone).
    template <typename T>
    requires std::is_arithmetic_v<T> array(T value);  // NOLINT: implicit on purpose, like numbers in expressions
    // A 0-D array of the given dtype holding the converted number.
    template <typename T>
    requires std::is_arithmetic_v<T> array(T value, Dtype dtype);
    array(float16_t value);
    array(bfloat16_t value);

    array(std::initializer_list<float> values);
    array(std::initializer_list<int> values);
    array(std::initializer_list<bool> values);
    // Values converted to `dtype` (default: the element type) with the given shape.
    template <typename T>
    array(std::initializer_list<T> values, Shape shape, Dtype dtype = dtype_of<T>());

    // A copy of host memory holding size(shape) elements of type T, converted to
    // `dtype` when it differs.
    template <typename T>
    array(const T* values, Shape shape, Dtype dtype = dtype_of<T>());

    // Wraps caller memory without copying (any alignment that is a multiple of the
    // element size; page alignment is not needed). `release(data)` runs exactly
    // once, when no array or pending kernel refers to the storage any more, on
    // whichever thread that happens, and also right away when the arguments are
    // refused (the constructor then throws). Memory whose address is not a
    // multiple of the element size is copied into aligned storage and released at
    // once, since such elements cannot be read as C++ values.
    array(void* data, Shape shape, Dtype dtype, std::function<void(void*)> release);

    // ---- Graph construction (used by operations) --------------------------------
    // A node computed by `primitive` from `inputs`. A null primitive with no inputs
    // makes a trace placeholder (shape and dtype, no data).
    array(Shape shape, Dtype dtype, std::shared_ptr<Primitive> primitive, std::vector<array> inputs);
    // Sibling outputs of one multi-output primitive.
    static std::vector<array> make_arrays(std::vector<Shape> shapes, const std::vector<Dtype>& dtypes,
                                          const std::shared_ptr<Primitive>& primitive,
                                          const std::vector<array>& inputs);

    array(const array&) = default;
    array(array&&) noexcept = default;
    array& operator=(const array&) = default;
    array& operator=(array&&) noexcept = default;
    ~array() = default;

    // ---- Metadata (always available) ----------------------------------------------
    const Shape& shape() const { return desc_->shape; }
    // Size of axis `dim` (negative counts from the end).
    int32_t shape(int dim) const;
    Dtype dtype() const { return desc_->dtype; }
    size_t size() const { return desc_->size; }
    int ndim() const { return static_cast<int>(desc_->shape.size()); }
    size_t itemsize() const { return desc_->dtype.size; }
    size_t nbytes() const { return desc_->size * desc_->dtype.size; }
    // Node identity: unique among live nodes.
    uintptr_t id() const { return reinterpret_cast<uintptr_t>(desc_.get()); }
    WeakKind weak_kind() const { return desc_->weak; }
    bool is_weak() const { return desc_->weak != WeakKind::none; }

    // ---- Graph walking (meaningful before evaluation; see tensor.hpp) -------------
    bool has_primitive() const { return desc_->primitive != nullptr; }
    // Throws std::logic_error for leaves and evaluated (detached) nodes.
    Primitive& primitive() const;
    const std::shared_ptr<Primitive>& primitive_ptr() const { return desc_->primitive; }
    const std::vector<array>& inputs() const { return desc_->inputs; }
    // Every output of this node's primitive, this one included, in output order.
    std::vector<array> outputs() const;
    // The other outputs of this node's primitive.
    std::vector<array> siblings() const;
    uint32_t sibling_position() const { return desc_->position; }
    // A leaf without data: a trace placeholder.
    bool is_placeholder() const;

    // ---- Evaluation -----------------------------------------------------------------
    ArrayStatus status() const { return desc_->status.load(std::memory_order_acquire); }
    bool is_available() const { return status() == ArrayStatus::available; }
    // Evaluates this array (see tensor::eval).
    void eval();
    // Waits until a scheduled array is available; rethrows its kernel's error.
    void wait() const;

    // The single element, converted from the array's dtype (evaluates first).
    template <typename T>
    T item();

    // ---- Data of an evaluated array ------------------------------------------------
    // First element of this array's view (throws when not evaluated). The pointer
    // never moves once evaluated; views share storage, so honour strides().
    template <typename T>
    T* data() {
        return static_cast<T*>(checkedDataPtr());
    }
    template <typename T>
    const T* data() const {
        return static_cast<const T*>(checkedDataPtr());
    }
    const Strides& strides() const { return desc_->strides; }
    int64_t strides(int dim) const;
    int64_t offset() const { return desc_->offset; }
    const ArrayFlags& flags() const { return desc_->flags; }
    // Elements spanned by the data when contiguous (may be less than size() for
    // broadcast views).
    size_t data_size() const { return desc_->dataSize; }
    const std::shared_ptr<Data>& data_shared_ptr() const { return desc_->data; }
    // Whether this view spans its whole buffer densely from the start.
    bool owns_whole_buffer() const;

    // ---- For kernels: attaching outputs --------------------------------------------
    // Fresh dense row-major storage for this array (nbytes() bytes from the allocator).
    void set_data(allocator::Buffer buffer);
    // Attaches existing storage with an explicit layout.
    void set_data(std::shared_ptr<Data> data, void* dataPtr, int64_t offset, Strides strides, ArrayFlags flags,
                  size_t dataSize);
    // Makes this array a view over `other`'s storage with the given layout; `offset`
    // counts elements of this array's dtype from other's first element.
    void copy_shared_buffer(const array& other, Strides strides, ArrayFlags flags, size_t dataSize, int64_t offset = 0);
    // Shares `other`'s storage and layout (same element size).
    void copy_shared_buffer(const array& other);

    ArrayDesc& desc() const { return *desc_; }
    const std::shared_ptr<ArrayDesc>& desc_ptr() const { return desc_; }
    explicit array(std::shared_ptr<ArrayDesc> desc) : desc_(std::move(desc)) {}

private:
    void* checkedDataPtr() const;
    void initFromHost(const void* values, Dtype sourceDtype, size_t count, Shape shape, Dtype dtype);
    static array weakNumber(double floating, int64_t integer, WeakKind kind);

    std::shared_ptr<ArrayDesc> desc_;
};

// Number of elements of a shape; throws std::invalid_argument on overflow or a
// negative size.
size_t shape_size(const Shape& shape);
// Dense row-major strides of a shape.
Strides row_major_strides(const Shape& shape);
// Layout flags of a view (shape, strides).
ArrayFlags layout_flags(const Shape& shape, const Strides& strides);

// Formats a shape the way messages print it: (2,3), (4), ().
std::string shape_text(const Shape& shape);

namespace detail {
// Reads one element of any computable dtype at `ptr` as T.
double read_as_double(const void* ptr, Dtype dtype);
int64_t read_as_int64(const void* ptr, Dtype dtype);
uint64_t read_as_uint64(const void* ptr, Dtype dtype);
}  // namespace detail

// ---- Template definitions ---------------------------------------------------------

template <typename T>
requires std::is_arithmetic_v<T> array::array(T value) {
    if constexpr (std::is_same_v<T, bool>) {
        *this = weakNumber(0, value ? 1 : 0, WeakKind::boolean);
    } else if constexpr (std::is_integral_v<T>) {
        if constexpr (std::is_unsigned_v<T> && sizeof(T) == 8) {
            // Beyond int64 the value keeps its bits as uint64.
            if (value > static_cast<T>(INT64_MAX)) {
                initFromHost(&value, uint64, 1, {}, uint64);
                desc_->weak = WeakKind::integer;
                return;
            }
        }
        *this = weakNumber(0, static_cast<int64_t>(value), WeakKind::integer);
    } else {
        *this = weakNumber(static_cast<double>(value), 0, WeakKind::floating);
    }
}

template <typename T>
requires std::is_arithmetic_v<T> array::array(T value, Dtype dtype) {
    if constexpr (std::is_same_v<T, bool>) {
        const bool v = value;
        initFromHost(&v, bool_, 1, {}, dtype);
    } else if constexpr (std::is_floating_point_v<T>) {
        const float v = static_cast<float>(value);
        initFromHost(&v, float32, 1, {}, dtype);
    } else if constexpr (std::is_signed_v<T>) {
        const int64_t v = value;
        initFromHost(&v, int64, 1, {}, dtype);
    } else {
        const uint64_t v = value;
        initFromHost(&v, uint64, 1, {}, dtype);
    }
}

template <typename T>
array::array(std::initializer_list<T> values, Shape shape, Dtype dtype) {
    initFromHost(values.begin(), dtype_of<T>(), values.size(), std::move(shape), dtype);
}

template <typename T>
array::array(const T* values, Shape shape, Dtype dtype) {
    const size_t count = shape_size(shape);
    initFromHost(values, dtype_of<T>(), count, std::move(shape), dtype);
}

template <typename T>
T array::item() {
    eval();
    if (size() != 1) {
        throw std::invalid_argument("[item] item can only be called on arrays of size 1.");
    }
    const void* ptr = checkedDataPtr();
    if constexpr (std::is_same_v<T, bool>) {
        return detail::read_as_double(ptr, dtype()) != 0.0;
    } else if constexpr (std::is_same_v<T, float16_t> || std::is_same_v<T, bfloat16_t>) {
        return T(static_cast<float>(detail::read_as_double(ptr, dtype())));
    } else if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(detail::read_as_double(ptr, dtype()));
    } else if constexpr (std::is_signed_v<T>) {
        return static_cast<T>(detail::read_as_int64(ptr, dtype()));
    } else {
        return static_cast<T>(detail::read_as_uint64(ptr, dtype()));
    }
}

}  // namespace tensor

/*
 * Runs element-wise operations over arrays of differing strides and dtypes. For binary, unary and
 * bitwise calls the first input's dtype selects a computation domain and a loop over that type,
 * and both go to engine. That allocates the output, splits its index space between threads and
 * feeds the loop chunks, converting operands into stack scratch and results back where the stored
 * dtype differs. Selecting and copying skip the domain and move or convert elements directly along
 * runs of constant stride. Making a view moves no data and shares the input's buffer.
 */
#include "tensor/kernels/Elementwise.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "tensor/kernels/Convert.hpp"
#include "tensor/kernels/ElementOps.hpp"
#include "tensor/kernels/FastFloat.hpp"
#include "tensor/kernels/Strided.hpp"
#include "tensor/parallel/ThreadPool.hpp"

namespace tensor::kernels {
namespace {

// Elements per chunk, which also sizes the scratch on each thread's stack: a binary int64 call
// holds 3 * 1024 * 8 = 24576 bytes, so raising this raises stack use in proportion.
constexpr size_t kChunk = 1024;
// Counted in whatever unit the caller of runParallel uses: elements in most kernels, bytes in
// copy's memcpy path.
constexpr size_t kParallelGrain = size_t{1} << 16;

template <typename D>
using UnaryLoop = void (*)(const D*, D*, size_t);
// A loop is picked once per call and passed as a pointer, so the indirect call is paid once per
// chunk and the operation is not looked up again for each element.
template <typename D>
using BinaryLoop = void (*)(const D*, const D*, D*, size_t);

// Op must be a stateless functor that can be default-constructed. Whatever it returns is converted
// to D on assignment, so operations whose result is a truth value still fill a buffer of D.
template <typename D, typename Op>
void binaryLoop(const D* a, const D* b, D* out, size_t n) {
    const Op op;
    for (size_t i = 0; i < n; ++i) out[i] = op(a[i], b[i]);
}

template <typename D, typename Fn>
void unaryLoop(const D* in, D* out, size_t n) {
    const Fn fn;
    for (size_t i = 0; i < n; ++i) out[i] = fn(in[i]);
}

template <typename Body>
void runParallel(size_t total, const Body& body) {
    // Work must fill at least two grains before it is split: 131071 units run on the calling
    // thread, 131072 go to parallel_for. The body receives a half-open range and may run
    // concurrently with other ranges, so it must write only positions inside its own.
    if (total >= 2 * kParallelGrain) {
        parallel_for(total, kParallelGrain, body);
    } else {
        body(0, total);
    }
}

// One operand of an engine: where its elements are and how to read them as D.
struct Operand {
    // A byte pointer, because offsets and strides are counted in elements and scaled by itemsize
    // at the point of use.
    const char* base;
    size_t itemsize;
    bool direct;  // stored as the domain type
    // Filled in for direct operands as well, since a direct operand whose stride is not 1 is still
    // gathered through it.
    ConvertFunction toDomain;
};

template <typename D>
Operand makeOperand(const array& a) {
    return Operand{static_cast<const char*>(a.desc().dataPtr), a.itemsize(), a.dtype() == dtype_of<D>(),
                   convert_function(a.dtype(), dtype_of<D>())};
}

// Returns n consecutive values of D, either inside the array itself or in scratch. The result must
// therefore be treated as read-only and used before scratch is filled again.
template <typename D>
const D* readChunk(const Operand& op, int64_t offset, int64_t stride, size_t n, D* scratch) {
    // The arithmetic is signed so that negative strides can walk backwards. For a 2-byte dtype,
    // element offset 3 is byte 6.
    const char* at = op.base + offset * static_cast<int64_t>(op.itemsize);
    // The loop reads its input densely, so only stride 1 can be passed through without copying. A
    // broadcast value has stride 0 and is repeated n times into scratch instead.
    if (op.direct && stride == 1) return reinterpret_cast<const D*>(at);
    op.toDomain(at, stride, scratch, n);
    return scratch;
}

// Applies loop(inputs..., out) over the output's index space, in chunks of the
// domain type D, converting operands and results where their dtypes differ.
template <typename D, size_t N, typename Loop>
void engine(const std::array<const array*, N>& inputs, array& out, Loop loop) {
    // Done before the empty check so that an output with no elements still gets its storage set.
    out.set_data(allocator::malloc(out.nbytes()));
    const size_t total = out.size();
    if (total == 0) return;
    std::array<Operand, N> operands;
    std::array<int64_t, N> step;  // 1 for dense operands, 0 for broadcast scalars
    bool simple = true;
    for (size_t k = 0; k < N; ++k) {
        operands[k] = makeOperand<D>(*inputs[k]);
        const Strides& st = inputs[k]->strides();
        // all_of is true for an empty range, so a zero-dimensional array counts as a scalar along
        // with fully broadcast ones.
        const bool scalar = std::all_of(st.begin(), st.end(), [](int64_t v) { return v == 0; });
        // A strided operand that is not dense gets 1 here too, but it also clears simple, and step
        // is then not used.
        step[k] = scalar ? 0 : 1;
        simple = simple && (scalar || inputs[k]->flags().row_contiguous);
    }
    char* outBase = out.data<char>();
    const size_t outSize = out.itemsize();
    const bool outDirect = out.dtype() == dtype_of<D>();
    // Needed only when the output is not stored as D, such as a comparison computed in float and
    // written to a bool array.
    const ConvertFunction fromDomain = convert_function(dtype_of<D>(), out.dtype());

    // Applies the loop to n consecutive outputs from `position`, operand k starting
    // at element offsets[k] and advancing by inner[k].
    auto apply = [&](const int64_t* offsets, const int64_t* inner, size_t count, size_t position) {
        // One row per operand plus a last one for results awaiting conversion. It is local to the
        // lambda, so concurrent ranges do not share it. A row is 4096 or 8192 bytes, a multiple of
        // 64, so every row keeps the alignment of the first.
        alignas(64) D scratch[N + 1][kChunk];
        // A run of 2500 elements is handled as 1024, 1024 and 452.
        for (size_t done = 0; done < count; done += kChunk) {
            const size_t n = std::min(kChunk, count - done);
            std::array<const D*, N> in;
            for (size_t k = 0; k < N; ++k) {
                // The start moves by done times the operand's own stride: with stride 3 the second
                // chunk begins 3072 elements further on, while a broadcast operand with stride 0
                // stays on its single value.
                in[k] = readChunk<D>(operands[k], offsets[k] + static_cast<int64_t>(done) * inner[k], inner[k], n,
                                     scratch[k]);
            }
            char* target = outBase + (position + done) * outSize;
            // When the types match, the loop writes straight into the output and the final
            // conversion is skipped.
            D* result = outDirect ? reinterpret_cast<D*>(target) : scratch[N];
            if constexpr (N == 1) {
                loop(in[0], result, n);
            } else {
                loop(in[0], in[1], result, n);
            }
            if (!outDirect) fromDomain(result, 1, target, n);
        }
    };

    if (simple) {
        // Every operand is dense row-major with the output's shape, or one value.
        runParallel(total, [&](size_t begin, size_t end) {
            std::array<int64_t, N> offsets;
            // A dense operand has the output's layout, so its offset equals the output position; a
            // scalar's step of 0 keeps it at element 0 whichever range the thread got.
            for (size_t k = 0; k < N; ++k) offsets[k] = step[k] * static_cast<int64_t>(begin);
            // The steps double as inner strides here, and the whole range is a single run.
            apply(offsets.data(), step.data(), end - begin, begin);
        });
        return;
    }
    std::vector<Strides> strides;
    // Pushed in operand order, so index k in the collapsed layout refers to operands[k]; offsets
    // and inner strides below depend on that match.
    for (size_t k = 0; k < N; ++k) strides.push_back(inputs[k]->strides());
    const StridedLayout layout = collapse(out.shape(), strides);
    std::array<int64_t, N> inner;
    for (size_t k = 0; k < N; ++k) inner[k] = inner_stride(layout, k);
    // Ranges count output positions. Each run supplies one start offset per operand, and within it
    // operand k advances by inner[k] while the output stays dense.
    runParallel(total, [&](size_t begin, size_t end) {
        for_each_run(layout, begin, end, [&](const int64_t* offsets, size_t count, size_t position) {
            apply(offsets, inner.data(), count, position);
        });
    });
}

// Each value stands for one D used with engine: float, int64_t or uint64_t. A new domain needs a
// case in the switches of binary, unary and bitwise.
enum class Domain { Float, Signed, Unsigned };

Domain domainOf(Dtype d) {
    if (is_floating_point(d)) return Domain::Float;
    if (is_unsigned(d)) return Domain::Unsigned;
    if (d == bool_ || is_signed_integer(d)) return Domain::Signed;
    // The kernels call this before engine runs, so an unsupported dtype is reported while the
    // output is still untouched.
    throw std::invalid_argument(std::string("[kernel] Unsupported dtype ") + std::string(dtype_name(d)) + ".");
}

// ---- Binary -----------------------------------------------------------------------

template <typename D>
BinaryLoop<D> binaryLoopFor(BinaryOp op) {
    // Every case is instantiated for all three domain types, so each functor in ops has to compile
    // for float, int64_t and uint64_t.
    switch (op) {
        case BinaryOp::Add:
            // The vectorized routines take float pointers and do not convert to an integer
            // BinaryLoop, so this return must be discarded at compile time for the other domains.
            // An ordinary if would not compile.
            if constexpr (std::is_same_v<D, float>) return &fast::add;
            return &binaryLoop<D, ops::Add>;
        case BinaryOp::Subtract:
            if constexpr (std::is_same_v<D, float>) return &fast::subtract;
            return &binaryLoop<D, ops::Subtract>;
        case BinaryOp::Multiply:
            if constexpr (std::is_same_v<D, float>) return &fast::multiply;
            return &binaryLoop<D, ops::Multiply>;
        case BinaryOp::Divide:
            if constexpr (std::is_same_v<D, float>) return &fast::divide;
            return &binaryLoop<D, ops::Divide>;
        case BinaryOp::Remainder:
            return &binaryLoop<D, ops::Remainder>;
        case BinaryOp::Maximum:
            return &binaryLoop<D, ops::Maximum>;
        case BinaryOp::Minimum:
            return &binaryLoop<D, ops::Minimum>;
        case BinaryOp::Power:
            return &binaryLoop<D, ops::Power>;
        case BinaryOp::LogAddExp:
            return &binaryLoop<D, ops::LogAddExp>;
        // Comparisons and logical operations also produce D. Turning that into the output's dtype
        // is left to engine.
        case BinaryOp::Equal:
            return &binaryLoop<D, ops::Equal>;
        case BinaryOp::NaNEqual:
            return &binaryLoop<D, ops::NaNEqual>;
        case BinaryOp::NotEqual:
            return &binaryLoop<D, ops::NotEqual>;
        case BinaryOp::Greater:
            return &binaryLoop<D, ops::Greater>;
        case BinaryOp::GreaterEqual:
            return &binaryLoop<D, ops::GreaterEqual>;
        case BinaryOp::Less:
            return &binaryLoop<D, ops::Less>;
        case BinaryOp::LessEqual:
            return &binaryLoop<D, ops::LessEqual>;
        case BinaryOp::LogicalAnd:
            return &binaryLoop<D, ops::LogicalAnd>;
        case BinaryOp::LogicalOr:
            return &binaryLoop<D, ops::LogicalOr>;
    }
    // The switch has no default, which lets compilers warn when an enumerator is added without a
    // case. Only a value matching none of the cases gets here.
    throw std::logic_error("[binary] Unknown operation.");
}

// ---- Unary ------------------------------------------------------------------------

#define TENSOR_FLOAT_FN(NAME, EXPR)                      \
    struct NAME {                                        \
        float operator()(float x) const { return EXPR; } \
    };
// These functors accept float alone, so they are reachable from the float branch of unaryLoopFor
// only. Out-of-domain inputs follow IEEE rules instead of throwing: the square root of -1 is NaN
// and the logarithm of 0 is minus infinity. In the sigmoid, x = -100 overflows the exponential to
// infinity, and the quotient becomes 0.
TENSOR_FLOAT_FN(SqrtFn, std::sqrt(x))
TENSOR_FLOAT_FN(RsqrtFn, 1.0f / std::sqrt(x))
TENSOR_FLOAT_FN(ExpFn, std::exp(x))
TENSOR_FLOAT_FN(Expm1Fn, std::expm1(x))
TENSOR_FLOAT_FN(LogFn, std::log(x))
TENSOR_FLOAT_FN(Log2Fn, std::log2(x))
TENSOR_FLOAT_FN(Log10Fn, std::log10(x))
TENSOR_FLOAT_FN(Log1pFn, std::log1p(x))
TENSOR_FLOAT_FN(SinFn, std::sin(x))
TENSOR_FLOAT_FN(CosFn, std::cos(x))
TENSOR_FLOAT_FN(TanFn, std::tan(x))
TENSOR_FLOAT_FN(TanhFn, std::tanh(x))
TENSOR_FLOAT_FN(SigmoidFn, 1.0f / (1.0f + std::exp(-x)))
TENSOR_FLOAT_FN(ErfFn, std::erf(x))
TENSOR_FLOAT_FN(ErfInvFn, ops::erfinv(x))
#undef TENSOR_FLOAT_FN

struct AbsFn {
    template <typename D>
    D operator()(D x) const {
        if constexpr (std::is_same_v<D, float>) {
            // fabs clears the sign bit, so -0.0 becomes 0.0; a test for x < 0 would leave it
            // negative.
            return std::fabs(x);
        } else if constexpr (std::is_signed_v<D>) {
            // Plain negation of the smallest int64 is undefined, hence wrapSub. Narrower types are
            // already widened here: -128 from an int8 array becomes 128, and narrowing is left to
            // the output conversion.
            return x < 0 ? ops::wrapSub<D>(0, x) : x;
        } else {
            return x;
        }
    }
};
struct NegativeFn {
    template <typename D>
    D operator()(D x) const {
        if constexpr (std::is_same_v<D, float>) {
            // Unary minus flips the sign of zero as well, whereas 0 - x would turn 0.0 into 0.0
            // and lose the -0.0.
            return -x;
        } else {
            return ops::wrapSub<D>(0, x);
        }
    }
};
struct SignFn {
    template <typename D>
    D operator()(D x) const {
        if constexpr (std::is_same_v<D, float>) {
            // NaN fails both comparisons below and would come out as 0 without this test.
            if (std::isnan(x)) return x;
            return x > 0 ? 1.0f : (x < 0 ? -1.0f : 0.0f);
        } else if constexpr (std::is_signed_v<D>) {
            return x > 0 ? 1 : (x < 0 ? -1 : 0);
        } else {
            return x > 0 ? 1 : 0;
        }
    }
};
struct SquareFn {
    template <typename D>
    D operator()(D x) const {
        // Goes through wrapMul in every domain because a plain product of two large int64 values
        // could overflow, which is undefined for signed types.
        return ops::wrapMul(x, x);
    }
};
struct FloorFn {
    template <typename D>
    D operator()(D x) const {
        if constexpr (std::is_same_v<D, float>) {
            return std::floor(x);
        } else {
            // Integers are already whole. Returning them untouched also avoids a trip through
            // floating point, which could not hold every 64-bit value.
            return x;
        }
    }
};
struct CeilFn {
    template <typename D>
    D operator()(D x) const {
        if constexpr (std::is_same_v<D, float>) {
            return std::ceil(x);
        } else {
            return x;
        }
    }
};
// Ties go to the even neighbour: 2.5 gives 2, 3.5 gives 4 and -0.5 gives -0.0. std::round would
// move them away from zero instead.
struct RoundFn {
    template <typename D>
    D operator()(D x) const {
        if constexpr (std::is_same_v<D, float>) {
            return std::nearbyint(x);  // the default rounding mode: half to even
        } else {
            return x;
        }
    }
};
struct LogicalNotFn {
    template <typename D>
    D operator()(D x) const {
        // The bool becomes 0 or 1 in D. Both zeros of a float give 1, while NaN is unequal to 0
        // and gives 0.
        return x == 0;
    }
};
struct InvertFn {
    template <typename D>
    D operator()(D x) const {
        // unaryLoopFor names this functor for every domain, so a float version has to compile
        // although ~ does not exist for float. It passes the value through.
        if constexpr (std::is_same_v<D, float>) {
            return x;
        } else {
            // Flips all 64 bits of the widened value. For a uint8 element of 5 the low byte
            // becomes 250, which is the 8-bit complement; the higher bits are set as well.
            return ~x;
        }
    }
};

// Works in two stages: operations defined for every domain first, then those that exist only in
// float.
template <typename D>
UnaryLoop<D> unaryLoopFor(UnaryOp op) {
    switch (op) {
        case UnaryOp::Abs:
            return &unaryLoop<D, AbsFn>;
        case UnaryOp::Negative:
            return &unaryLoop<D, NegativeFn>;
        case UnaryOp::Sign:
            return &unaryLoop<D, SignFn>;
        case UnaryOp::Square:
            return &unaryLoop<D, SquareFn>;
        case UnaryOp::Floor:
            return &unaryLoop<D, FloorFn>;
        case UnaryOp::Ceil:
            return &unaryLoop<D, CeilFn>;
        case UnaryOp::Round:
            return &unaryLoop<D, RoundFn>;
        case UnaryOp::LogicalNot:
            return &unaryLoop<D, LogicalNotFn>;
        case UnaryOp::BitwiseInvert:
            return &unaryLoop<D, InvertFn>;
        // Not yet an error: the float-only operations leave the first switch here and are looked
        // up below.
        default:
            break;
    }
    // The loops below have float signatures, so for integer domains this block must be dropped at
    // compile time.
    if constexpr (std::is_same_v<D, float>) {
        switch (op) {
            case UnaryOp::Sqrt:
                return &unaryLoop<float, SqrtFn>;
            case UnaryOp::Rsqrt:
                return &unaryLoop<float, RsqrtFn>;
            case UnaryOp::Exp:
                return &fast::exp;
            case UnaryOp::Expm1:
                return &unaryLoop<float, Expm1Fn>;
            case UnaryOp::Log:
                return &unaryLoop<float, LogFn>;
            case UnaryOp::Log2:
                return &unaryLoop<float, Log2Fn>;
            case UnaryOp::Log10:
                return &unaryLoop<float, Log10Fn>;
            case UnaryOp::Log1p:
                return &unaryLoop<float, Log1pFn>;
            case UnaryOp::Sin:
                return &unaryLoop<float, SinFn>;
            case UnaryOp::Cos:
                return &unaryLoop<float, CosFn>;
            case UnaryOp::Tan:
                return &unaryLoop<float, TanFn>;
            case UnaryOp::Tanh:
                return &unaryLoop<float, TanhFn>;
            case UnaryOp::Sigmoid:
                return &unaryLoop<float, SigmoidFn>;
            case UnaryOp::Erf:
                return &unaryLoop<float, ErfFn>;
            case UnaryOp::ErfInv:
                return &unaryLoop<float, ErfInvFn>;
            default:
                break;
        }
    }
    // An integer input to an operation such as Sqrt ends here, so callers must convert to a
    // floating dtype first. The lookup is an argument of engine, so it throws before any output is
    // allocated.
    throw std::invalid_argument("[unary] Operation not supported for this dtype.");
}

// ---- Bitwise ------------------------------------------------------------------------

template <typename D>
bool outOfRange(D count, unsigned width) {
    if constexpr (std::is_signed_v<D>) {
        if (count < 0) return true;
    }
    return static_cast<uint64_t>(count) >= width;
}

template <typename D>
struct BitwiseLoop {
    // Values arrive widened to 64 bits, so the element's real width has to be passed in for the
    // shifts.
    static void run(BitwiseOp op, unsigned width, const D* a, const D* b, D* out, size_t n) {
        switch (op) {
            case BitwiseOp::And:
                for (size_t i = 0; i < n; ++i) out[i] = a[i] & b[i];
                return;
            case BitwiseOp::Or:
                for (size_t i = 0; i < n; ++i) out[i] = a[i] | b[i];
                return;
            case BitwiseOp::Xor:
                for (size_t i = 0; i < n; ++i) out[i] = a[i] ^ b[i];
                return;
            case BitwiseOp::LeftShift:
                for (size_t i = 0; i < n; ++i) {
                    // Shifting by 64 or more is undefined in C++, and a count between the element
                    // width and 63 would leave bits above the element, so both give 0. The cast to
                    // unsigned avoids shifting a negative signed value left.
                    out[i] = outOfRange(b[i], width) ? D(0) : static_cast<D>(static_cast<uint64_t>(a[i]) << b[i]);
                }
                return;
            case BitwiseOp::RightShift:
                for (size_t i = 0; i < n; ++i) {
                    if (outOfRange(b[i], width)) {
                        if constexpr (std::is_signed_v<D>) {
                            // An oversized right shift leaves nothing but copies of the sign bit:
                            // -5 shifted by 100 gives -1, and 5 gives 0.
                            out[i] = a[i] < 0 ? D(-1) : D(0);
                        } else {
                            out[i] = 0;
                        }
                    } else {
                        out[i] = a[i] >> b[i];  // values are sign- or zero-extended to 64 bits
                    }
                }
                return;
        }
    }
};

}  // namespace

void binary(BinaryOp op, const array& a, const array& b, array& out) {
    // The domain comes from a alone. b is read as the same type, through a conversion if its dtype
    // differs.
    switch (domainOf(a.dtype())) {
        case Domain::Float:
            engine<float, 2>({&a, &b}, out, binaryLoopFor<float>(op));
            return;
        case Domain::Signed:
            engine<int64_t, 2>({&a, &b}, out, binaryLoopFor<int64_t>(op));
            return;
        case Domain::Unsigned:
            engine<uint64_t, 2>({&a, &b}, out, binaryLoopFor<uint64_t>(op));
            return;
    }
}

void unary(UnaryOp op, const array& in, array& out) {
    switch (domainOf(in.dtype())) {
        case Domain::Float:
            engine<float, 1>({&in}, out, unaryLoopFor<float>(op));
            return;
        case Domain::Signed:
            engine<int64_t, 1>({&in}, out, unaryLoopFor<int64_t>(op));
            return;
        case Domain::Unsigned:
            engine<uint64_t, 1>({&in}, out, unaryLoopFor<uint64_t>(op));
            return;
    }
}

// The returned loop holds no state and accepts any n, since the chunk limit belongs to engine. An
// operation without a float loop throws.
FloatUnaryLoop float_unary_loop(UnaryOp op) { return unaryLoopFor<float>(op); }

FloatBinaryLoop float_binary_loop(BinaryOp op) { return binaryLoopFor<float>(op); }

void bitwise(BitwiseOp op, const array& a, const array& b, array& out) {
    // Taken from the stored element, 16 for int16, because the loop sees 64-bit values from which
    // the original width cannot be recovered.
    const unsigned width = static_cast<unsigned>(a.itemsize() * 8);
    switch (domainOf(a.dtype())) {
        case Domain::Signed:
            // The lambda carries op and width to the loop, whose engine signature has no room for
            // them. The switch on op runs once per chunk.
            engine<int64_t, 2>({&a, &b}, out, [op, width](const int64_t* x, const int64_t* y, int64_t* z, size_t n) {
                BitwiseLoop<int64_t>::run(op, width, x, y, z, n);
            });
            return;
        case Domain::Unsigned:
            engine<uint64_t, 2>({&a, &b}, out,
                                [op, width](const uint64_t* x, const uint64_t* y, uint64_t* z, size_t n) {
                                    BitwiseLoop<uint64_t>::run(op, width, x, y, z, n);
                                });
            return;
        case Domain::Float:
            // Leaves the switch for the throw below; floats have no bitwise loop, and nothing has
            // been allocated yet.
            break;
    }
    throw std::invalid_argument("[bitwise] Only allowed on integer or boolean types.");
}

void select(const array& condition, const array& a, const array& b, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    const size_t total = out.size();
    if (total == 0) return;
    // The order fixes the indices used below: 0 is the condition, 1 is a and 2 is b.
    const StridedLayout layout = collapse(out.shape(), {condition.strides(), a.strides(), b.strides()});
    // Read one byte per element, so the condition must have a one-byte dtype such as bool; any
    // nonzero byte selects a.
    const auto* cond = static_cast<const uint8_t*>(condition.desc().dataPtr);
    const auto* pa = static_cast<const char*>(a.desc().dataPtr);
    const auto* pb = static_cast<const char*>(b.desc().dataPtr);
    char* po = out.data<char>();
    // Used to step through a and b too. Bytes are moved without conversion, so both must already
    // have the output's dtype.
    const size_t size = out.itemsize();
    const int64_t sc = inner_stride(layout, 0), sa = inner_stride(layout, 1), sb = inner_stride(layout, 2);
    runParallel(total, [&](size_t begin, size_t end) {
        for_each_run(layout, begin, end, [&](const int64_t* offsets, size_t count, size_t position) {
            for (size_t i = 0; i < count; ++i) {
                const int64_t step = static_cast<int64_t>(i);
                const bool take = cond[offsets[0] + step * sc] != 0;
                // Offsets are in elements until the final multiplication: with sa = 3 and 4-byte
                // elements, i = 2 reads 24 bytes past the run's start.
                const char* src = take ? pa + (offsets[1] + step * sa) * static_cast<int64_t>(size)
                                       : pb + (offsets[2] + step * sb) * static_cast<int64_t>(size);
                std::memcpy(po + (position + i) * size, src, size);
            }
        });
    });
}

void copy(const array& in, array& out) {
    out.set_data(allocator::malloc(out.nbytes()));
    const size_t total = out.size();
    if (total == 0) return;
    const char* src = static_cast<const char*>(in.desc().dataPtr);
    char* dst = out.data<char>();
    // Same dtype and dense order mean that the bytes are already right, so no layout or conversion
    // is needed.
    if (in.dtype() == out.dtype() && in.flags().row_contiguous) {
        // Splits by bytes, so a float32 array goes parallel from 32768 elements, earlier than in
        // the converting path. A range may end at any byte, since memcpy does not care about
        // element borders.
        runParallel(out.nbytes(),
                    [&](size_t begin, size_t end) { std::memcpy(dst + begin, src + begin, end - begin); });
        return;
    }
    // Walk the input's own shape: its row-major order is the output's dense order.
    const StridedLayout layout = collapse(in.shape(), {in.strides()});
    const ConvertFunction convert = convert_function(in.dtype(), out.dtype());
    const int64_t inner = inner_stride(layout, 0);
    const int64_t inSize = static_cast<int64_t>(in.itemsize());
    const size_t outSize = out.itemsize();
    runParallel(total, [&](size_t begin, size_t end) {
        for_each_run(layout, begin, end, [&](const int64_t* offsets, size_t count, size_t position) {
            // The source may be strided, but the destination is written densely from the run's
            // position. Only the number of elements has to match between the two shapes.
            convert(src + offsets[0] * inSize, inner, dst + position * outSize, count);
        });
    });
}

}  // namespace tensor::kernels

namespace tensor::kernels {

// Allocates nothing: dst must already cover every position that the shape and dstStrides reach.
// Distinct elements need distinct slots, as ranges may be written concurrently.
void copy_into(const array& in, void* dst, const Strides& dstStrides, Dtype dstDtype) {
    if (in.size() == 0) return;
    // Source and destination are collapsed together, so that within a run both advance by a
    // constant stride.
    const StridedLayout layout = collapse(in.shape(), {in.strides(), dstStrides});
    const ConvertFunction convert = convert_function(in.dtype(), dstDtype);
    const char* src = static_cast<const char*>(in.desc().dataPtr);
    char* out = static_cast<char*>(dst);
    const int64_t inSize = static_cast<int64_t>(in.itemsize());
    const int64_t outSize = static_cast<int64_t>(dstDtype.size);
    const int64_t srcInner = inner_stride(layout, 0);
    const int64_t dstInner = inner_stride(layout, 1);
    runParallel(in.size(), [&](size_t begin, size_t end) {
        for_each_run(layout, begin, end, [&](const int64_t* offsets, size_t count, size_t) {
            // A conversion call takes a source stride but writes its results side by side, so
            // whole runs can be converted only into a dense destination.
            if (dstInner == 1) {
                convert(src + offsets[0] * inSize, srcInner, out + offsets[1] * outSize, count);
            } else {
                for (size_t i = 0; i < count; ++i) {
                    const int64_t step = static_cast<int64_t>(i);
                    // With a strided destination each element is converted by its own call of
                    // count 1, which makes the source stride argument irrelevant.
                    convert(src + (offsets[0] + step * srcInner) * inSize, 1,
                            out + (offsets[1] + step * dstInner) * outSize, 1);
                }
            }
        });
    });
}

void make_view(const array& in, array& out, const Strides& strides, int64_t offset) {
    // Computed from the view's own shape and strides, because in's flags need not hold after, say,
    // a transpose.
    const ArrayFlags flags = layout_flags(out.shape(), strides);
    // A contiguous view of 10 elements in a 100-element buffer reports 10, while one with gaps
    // keeps the parent's 100.
    const size_t dataSize = flags.contiguous ? out.size() : in.data_size();
    out.copy_shared_buffer(in, strides, flags, dataSize, offset);
}

}  // namespace tensor::kernels

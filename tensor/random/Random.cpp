#include "tensor/random/Random.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/OpsSupport.hpp"
#include "tensor/ops/ShapeOps.hpp"
#include "tensor/primitives/Creation.hpp"
#include "tensor/random/Threefry.hpp"

namespace tensor::random {
namespace {

// The process-wide key sequence (documented registry), guarded by its mutex.
class KeySequence {
public:
    std::array<uint32_t, 2> next() {
        std::lock_guard lock(mutex_);
        if (!seeded_) {
            reset(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
        }
        const auto parent = key_;
        key_ = threefry2x32(parent, {0, 0});
        return threefry2x32(parent, {1, 0});
    }
    void reset(uint64_t seed) {
        key_ = {static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)};
        seeded_ = true;
    }
    void seed(uint64_t value) {
        std::lock_guard lock(mutex_);
        reset(value);
    }

private:
    std::mutex mutex_;
    std::array<uint32_t, 2> key_{};
    bool seeded_ = false;
};

KeySequence& sequence() {
    static KeySequence* instance = new KeySequence();
    return *instance;
}

array keyArray(std::array<uint32_t, 2> k) { return array(k.data(), Shape{2}, uint32); }

std::array<uint32_t, 2> readKey(const array& key) {
    if (key.dtype() != uint32 || key.shape() != Shape{2}) {
        throw std::invalid_argument("[random] Keys must be uint32 arrays of shape (2).");
    }
    array k = key;
    k.eval();
    const uint32_t* p = k.data<uint32_t>();
    return {p[0], p[k.strides()[0]]};
}

// The largest value below 1 in `dtype`, as float32.
float belowOne(Dtype dtype) {
    if (dtype == bfloat16) return 1.0f - 1.0f / 256.0f;
    if (dtype == float16) return 1.0f - 1.0f / 2048.0f;
    return std::nextafter(1.0f, 0.0f);
}

}  // namespace

array key(uint64_t seed) { return keyArray({static_cast<uint32_t>(seed >> 32), static_cast<uint32_t>(seed)}); }

void seed(uint64_t value) { sequence().seed(value); }

array split(const array& key, int num) {
    const auto k = readKey(key);
    std::vector<uint32_t> values;
    for (int i = 0; i < num; ++i) {
        const auto child = threefry2x32(k, {static_cast<uint32_t>(i), 0});
        values.push_back(child[0]);
        values.push_back(child[1]);
    }
    return array(values.data(), Shape{num, 2}, uint32);
}

array bits(const Shape& shape, const std::optional<array>& key, StreamOrDevice s) {
    const array k = key ? *key : keyArray(sequence().next());
    readKey(k);
    return detail::make_node<RandomBits>(shape, uint32, {k}, to_stream(s), shape, 4);
}

array uniform(const array& low, const array& high, const Shape& shape, Dtype dtype, const std::optional<array>& key,
              StreamOrDevice s) {
    if (!is_floating_point(dtype)) {
        throw std::invalid_argument("[uniform] Can only generate uniform numbers with real floating point type.");
    }
    const Stream stream = to_stream(s);
    const array lo = astype(low.is_weak() ? detail::weak_to(low, dtype) : low, dtype, stream);
    const array hi = astype(high.is_weak() ? detail::weak_to(high, dtype) : high, dtype, stream);
    const array range = subtract(hi, lo, stream);
    const Shape outShape = broadcast_shapes(shape, range.shape());
    if (outShape != shape) {
        throw std::invalid_argument("[uniform] Cannot generate random values of shape " + shape_text(shape) +
                                    " from broadcasted shape " + shape_text(outShape) + ".");
    }
    array u = divide(bits(shape, key, stream), array(4294967295.0f, float32), stream);
    u = minimum(u, array(belowOne(dtype), float32), stream);
    u = astype(u, dtype, stream);
    return add(multiply(range, u, stream), lo, stream);
}

array uniform(const Shape& shape, Dtype dtype, const std::optional<array>& key, StreamOrDevice s) {
    return uniform(array(0.0f, dtype), array(1.0f, dtype), shape, dtype, key, s);
}

}  // namespace tensor::random

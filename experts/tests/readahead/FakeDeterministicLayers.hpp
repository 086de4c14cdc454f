// Test stand-ins for deterministic layers: a tensor reader with per-tensor delays, failures and
// gates that makes float32 tensors from their names, and a layer source over it. Every layer L
// has the tensors "L<L>.a" and "L<L>.b" of 1 x 1024 float32 values (4096 bytes each).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "experts/readahead/DeterministicLayerSource.hpp"
#include "model-weights/deterministic/DeterministicTensorReader.hpp"

namespace corvane::testing {

inline constexpr std::int64_t fakeTensorCols = 1024;
inline constexpr std::uint64_t fakeTensorBytes = 4096;
inline constexpr std::uint64_t fakeLayerBytes = 2 * fakeTensorBytes;

inline std::string fakeTensorName(std::int64_t layer, const char* which) {
    return "L" + std::to_string(layer) + "." + which;
}
inline std::vector<std::string> fakeTensorNames(std::int64_t layer) {
    return {fakeTensorName(layer, "a"), fakeTensorName(layer, "b")};
}
// The value every element of a fake tensor holds.
inline float fakeTensorValue(const std::string& name) {
    return static_cast<float>(std::hash<std::string>{}(name) % 1000);
}

class FakeTensorReader final : public DeterministicTensorReader {
public:
    RawTensor readTensor(const std::string& name, DeterministicBlob& blob) const override {
        std::chrono::microseconds delay{0};
        {
            std::unique_lock lock(mutex_);
            started_.insert(name);
            changed_.notify_all();
            changed_.wait(lock, [&] { return !gated_.contains(name); });
            if (const auto found = delays_.find(name); found != delays_.end()) delay = found->second;
        }
        std::this_thread::sleep_for(delay);
        {
            std::lock_guard lock(mutex_);
            if (failing_.contains(name)) throw std::runtime_error("cannot read " + name);
        }
        RawTensor tensor = RawTensor::allocate(name, 1, fakeTensorCols, tensor::float32);
        const float value = fakeTensorValue(name);
        for (std::int64_t i = 0; i < fakeTensorCols; ++i) std::memcpy(tensor.data() + i * 4, &value, 4);
        blob.noteBytesRead(static_cast<std::uint64_t>(tensor.byteCount()));
        std::lock_guard lock(mutex_);
        read_.push_back(name);
        return tensor;
    }

    void delay(const std::string& name, std::chrono::microseconds by) {
        std::lock_guard lock(mutex_);
        delays_[name] = by;
    }
    void fail(const std::string& name) {
        std::lock_guard lock(mutex_);
        failing_.insert(name);
    }
    // Reads of `name` wait until it is opened.
    void gate(const std::string& name) {
        std::lock_guard lock(mutex_);
        gated_.insert(name);
    }
    void open(const std::string& name) {
        std::lock_guard lock(mutex_);
        gated_.erase(name);
        changed_.notify_all();
    }
    // Waits until a read of `name` has started.
    void awaitStart(const std::string& name) const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return started_.contains(name); });
    }
    std::vector<std::string> read() const {
        std::lock_guard lock(mutex_);
        return read_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<std::string, std::chrono::microseconds> delays_;
    std::set<std::string> failing_;
    std::set<std::string> gated_;
    mutable std::set<std::string> started_;
    mutable std::vector<std::string> read_;
};

// A blob over /dev/null: the fake reader never reads its descriptor.
inline std::shared_ptr<DeterministicBlob> fakeBlob() { return DeterministicBlob::open("/dev/null", {}); }

class FakeLayerSource final : public DeterministicLayerSource {
public:
    FakeLayerSource(std::int64_t layers, std::shared_ptr<FakeTensorReader> reader)
        : layers_(layers), reader_(std::move(reader)) {}

    std::int64_t layerCount() const override { return layers_; }
    ReadAheadPairSchedule::LayerBytes layerBytes(std::int64_t) const override {
        return {fakeLayerBytes, fakeLayerBytes};
    }
    std::vector<std::string> tensorNames(std::int64_t layer) const override { return fakeTensorNames(layer); }
    std::shared_ptr<DeterministicBlob> openBlob(std::int64_t layer) override {
        if (unopenable.contains(layer)) throw std::runtime_error("cannot open layer " + std::to_string(layer));
        return fakeBlob();
    }
    RawTensor readTensor(std::int64_t, const std::string& name) override {
        ++serialReads;
        auto blob = fakeBlob();
        return reader_->readTensor(name, *blob);
    }

    std::set<std::int64_t> unopenable;
    std::int64_t serialReads = 0;

private:
    std::int64_t layers_;
    std::shared_ptr<FakeTensorReader> reader_;
};

}  // namespace corvane::testing

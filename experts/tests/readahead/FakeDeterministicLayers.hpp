// Test stand-ins for deterministic layers: a file of layers whose tensors are read through a read
// pipeline over a scripted device (planted late reads and failures), and a layer source over it.
// Every layer L has the tensors "L<L>.a" and "L<L>.b" of 1 x 1024 float32 values (4096 bytes
// each), and an "L<L>.extra" that its name list leaves out; each tensor starts a 16,384-byte unit.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "experts/readahead/DeterministicLayerSource.hpp"
#include "platform/files/PositionalIO.hpp"
#include "platform/files/TemporaryFolder.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "storage/testing/ScriptedReadDevice.hpp"

namespace corvane::testing {

inline constexpr std::int64_t fakeTensorCols = 1024;
inline constexpr std::uint64_t fakeTensorBytes = 4096;
inline constexpr std::uint64_t fakeLayerBytes = 2 * fakeTensorBytes;
inline constexpr std::uint64_t fakeUnitBytes = 16384;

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

// The layers' file, a pipeline over a scripted device reading it, and each layer's reads.
class FakeLayers {
public:
    explicit FakeLayers(std::int64_t layers, ReadScript script = {}) : layers_(layers) {
        path_ = folder_.file("layers.bin");
        std::vector<std::byte> bytes(static_cast<std::size_t>(layers) * 3 * fakeUnitBytes);
        for (std::int64_t layer = 0; layer < layers; ++layer) {
            for (int t = 0; t < 3; ++t) {
                const float value = fakeTensorValue(fakeTensorName(layer, which(t)));
                for (std::int64_t i = 0; i < fakeTensorCols; ++i) {
                    std::memcpy(bytes.data() + unitOffset(layer, t) + static_cast<std::size_t>(i) * 4, &value, 4);
                }
            }
        }
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0 || pwriteFull(fd, bytes.data(), bytes.size(), 0).bytes != bytes.size()) {
            throw std::runtime_error("cannot write " + path_);
        }
        ::close(fd);
        ReadPipelineConfiguration configuration;
        configuration.arenaBytes = 1 << 20;
        configuration.readAheadBytes = 256 << 10;
        configuration.queueDepth = 2;
        configuration.waitTimeoutSeconds = 20.0;
        auto device = std::make_unique<ScriptedReadDevice>(std::move(script));
        record_ = device->record();
        pipeline_ = std::make_shared<ReadPipeline>(configuration, std::move(device));
        file_ = pipeline_->openPath(path_);
    }

    std::int64_t layerCount() const { return layers_; }
    // The named tensors of the layer (a, b and extra by their names), submitted as reads.
    std::unique_ptr<DenseLayerReads> reads(std::int64_t layer, const std::vector<std::string>& names, bool ahead) {
        std::vector<DenseLayerReads::Tensor> tensors;
        for (const std::string& name : names) {
            int t = 0;
            while (t < 3 && name != fakeTensorName(layer, which(t))) ++t;
            if (t == 3) throw std::runtime_error("layer " + std::to_string(layer) + " has no " + name);
            tensors.push_back(
                {name, tensor::float32, 1, fakeTensorCols, {{unitOffset(layer, t), fakeTensorBytes, fakeUnitBytes}}});
        }
        DenseLayerReads::Options options;
        options.priority = layer;
        options.ahead = ahead;
        options.copyBelowBytes = 0;  // the fake tensors are small: borrow them as large ones are
        return std::make_unique<DenseLayerReads>(pipeline_, file_, std::move(tensors), options);
    }
    const std::shared_ptr<ReadPipeline>& pipeline() const { return pipeline_; }
    const std::shared_ptr<ScriptedReadDevice::Record>& record() const { return record_; }

private:
    static const char* which(int t) { return t == 0 ? "a" : t == 1 ? "b" : "extra"; }
    static std::uint64_t unitOffset(std::int64_t layer, int t) {
        return (static_cast<std::uint64_t>(layer) * 3 + static_cast<std::uint64_t>(t)) * fakeUnitBytes;
    }

    std::int64_t layers_;
    TemporaryFolder folder_{"corvane-fake-layers-"};
    std::string path_;
    std::shared_ptr<ScriptedReadDevice::Record> record_;
    std::shared_ptr<ReadPipeline> pipeline_;
    ReadFileId file_;
};

class FakeLayerSource final : public DeterministicLayerSource {
public:
    explicit FakeLayerSource(FakeLayers& layers) : layers_(layers) {}

    std::int64_t layerCount() const override { return layers_.layerCount(); }
    ReadAheadPairSchedule::LayerBytes layerBytes(std::int64_t) const override {
        return {fakeLayerBytes, fakeLayerBytes};
    }
    std::vector<std::string> tensorNames(std::int64_t layer) const override { return fakeTensorNames(layer); }
    std::unique_ptr<DenseLayerReads> stageLayer(std::int64_t layer, bool nextPass) override {
        if (unstageable.contains(layer)) throw std::runtime_error("cannot stage layer " + std::to_string(layer));
        if (nextPass) ++nextPassStagings;
        return layers_.reads(layer, fakeTensorNames(layer), true);
    }
    RawTensor readTensor(std::int64_t layer, const std::string& name) override {
        ++serialReads;
        return layers_.reads(layer, {name}, false)->take(name);
    }

    std::set<std::int64_t> unstageable;
    std::int64_t serialReads = 0;
    std::int64_t nextPassStagings = 0;

private:
    FakeLayers& layers_;
};

}  // namespace corvane::testing

// Opening a plain Qwen checkpoint and turning its stored tensors into arrays.
#include "qwen4/checkpoint/QwenCheckpoint.hpp"

#include <cstring>

#include "array-bridge/weights/WrappedBuffers.hpp"
#include "model-config/k3/TinyK3Error.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"
#include "tensor/core/Half.hpp"
#include "tensor/ops/ElementwiseOps.hpp"
#include "tensor/ops/Indexing.hpp"

namespace corvane {
namespace {

// 64 MiB (64 * 2^20 bytes), the limit handed to readWholeFile for the index. The shards are opened
// through SafetensorsFile and do not use it.
constexpr FileReadCap checkpointIndexCap{"checkpoint index", 64ull << 20};

// Stored axes are 64-bit while array axes are 32-bit, so each one is checked before the cast; an
// unchecked cast could silently turn a large axis into a different size.
tensor::Shape arrayShape(const SafetensorsFile::TensorInfo& info) {
    tensor::Shape shape;
    for (const std::int64_t axis : info.shape) {
        if (!fitsArrayAxis(axis)) {
            throw TinyK3Error::malformedSafetensors(info.name + " has an axis of " + std::to_string(axis));
        }
        shape.push_back(static_cast<std::int32_t>(axis));
    }
    return shape;
}

// Stored bytes reinterpreted (not converted) as elements of T.
template <typename T>
tensor::array arrayOf(const std::vector<std::uint8_t>& bytes, const SafetensorsFile::TensorInfo& info) {
    const tensor::Shape shape = arrayShape(info);
    // The division rounds down, so the remainder is tested as well. For 10 bytes read as 4-byte
    // elements and a shape of 2, the count alone would match, and the copy would write 10 bytes
    // into 8.
    std::vector<T> elements(bytes.size() / sizeof(T));
    if (elements.size() != tensor::shape_size(shape) || bytes.size() % sizeof(T) != 0) {
        throw TinyK3Error::malformedSafetensors(info.name + " holds " + std::to_string(bytes.size()) +
                                                " bytes for its shape");
    }
    std::memcpy(elements.data(), bytes.data(), bytes.size());
    return tensor::array(elements.data(), shape);
}

// Every dtype other than BF16 and F16 is read as 32-bit float, so the caller must have ruled out
// the rest, as affineWeights does.
tensor::array scaleArray(const std::string& dtype, const std::vector<std::uint8_t>& bytes,
                         const SafetensorsFile::TensorInfo& info) {
    if (dtype == "BF16") return arrayOf<tensor::bfloat16_t>(bytes, info);
    if (dtype == "F16") return arrayOf<tensor::float16_t>(bytes, info);
    return arrayOf<float>(bytes, info);
}

}  // namespace

// Reads only the config and the index. Shards are opened on first use by shard(), so a missing or
// damaged one shows up there and not here.
std::shared_ptr<QwenCheckpoint> QwenCheckpoint::open(const std::string& directory) {
    std::shared_ptr<QwenCheckpoint> checkpoint(new QwenCheckpoint());
    checkpoint->directory_ = directory;
    checkpoint->config_ = QwenMoEConfig::load(directory);
    const std::string indexPath = directory + "/model.safetensors.index.json";
    const nlohmann::json index = parseBoundedJSON<nlohmann::json>(readWholeFile(indexPath, checkpointIndexCap));
    const auto refuse = [&] { return TinyK3Error::configuration(indexPath + " has no 'weight_map'"); };
    // The order matters: contains needs an object, and indexing a const JSON object with an absent
    // key is undefined.
    if (!index.is_object() || !index.contains("weight_map") || !index["weight_map"].is_object()) throw refuse();
    for (const auto& [name, shard] : index["weight_map"].items()) {
        if (!shard.is_string()) throw refuse();
        // Shard names are stored as written and checked in shard(), before a path is built from
        // them.
        checkpoint->weightMap_.emplace(name, shard.get<std::string>());
    }
    return checkpoint;
}

// Finds the file that holds a tensor and opens it at most once. weightMap_ is filled before open()
// returns the checkpoint, so the lookup in it runs without the lock.
SafetensorsFile QwenCheckpoint::shard(const std::string& name) const {
    const auto found = weightMap_.find(name);
    if (found == weightMap_.end()) throw TinyK3Error::missingTensor(name);
    const std::string& file = found->second;
    // The name comes from the index and is joined to the directory, so it must be a bare file
    // name: "../x" and "a/b" are both refused. A NUL would cut the path short in C file calls.
    if (file.empty() || file == "." || file == ".." || file.find('/') != std::string::npos ||
        file.find('\0') != std::string::npos) {
        throw TinyK3Error::configuration("tensor " + name + " names shard '" + file +
                                         "', which is not a file name inside the checkpoint folder");
    }
    // Held across both the lookup and the open, so two threads asking for the same new shard do
    // not open it twice. Other callers wait meanwhile. If the open throws, nothing is stored and a
    // later call tries again.
    std::lock_guard guard(lock_);
    const auto open = shards_.find(file);
    if (open != shards_.end()) return open->second;
    SafetensorsFile opened = SafetensorsFile::open(directory_ + "/" + file);
    shards_.emplace(file, opened);
    return opened;
}

// Counts the distinct shard files opened so far, not those named in the index.
std::size_t QwenCheckpoint::openShardCount() const {
    std::lock_guard guard(lock_);
    return shards_.size();
}

// The index can name a shard that does not contain the tensor, so the shard itself is asked too.
// Both cases give the same missing-tensor error.
SafetensorsFile::TensorInfo QwenCheckpoint::tensorInfo(const std::string& name) const {
    const SafetensorsFile file = shard(name);
    if (!file.contains(name)) throw TinyK3Error::missingTensor(name);
    return file.info(name);
}

tensor::array QwenCheckpoint::tensor(const std::string& name) const { return shard(name).array(name); }

// Loads the three tensors of one quantized weight, stored as prefix.weight, prefix.scales and
// prefix.biases. The dtypes and the number of weight axes are checked before any tensor bytes are
// fetched.
AffineWeights QwenCheckpoint::affineWeights(const std::string& prefix, std::int64_t groupSize, std::int64_t bits,
                                            bool stacked) const {
    const SafetensorsFile::TensorInfo weight = tensorInfo(prefix + ".weight");
    const SafetensorsFile::TensorInfo scales = tensorInfo(prefix + ".scales");
    const SafetensorsFile::TensorInfo biases = tensorInfo(prefix + ".biases");
    if (weight.dtype != "U32") throw TinyK3Error::unsupportedDType(weight.name, weight.dtype);
    if (scales.dtype != biases.dtype) {
        throw TinyK3Error::configuration(prefix + ": scales are " + scales.dtype + " but biases are " + biases.dtype);
    }
    if (scales.dtype != "BF16" && scales.dtype != "F16" && scales.dtype != "F32") {
        throw TinyK3Error::unsupportedDType(scales.name, scales.dtype);
    }
    const std::size_t axes = stacked ? 3 : 2;
    if (weight.shape.size() != axes) {
        // Only the number of axes is checked, so the expected shape is filled with -1, for example
        // -1, -1 for an unstacked weight.
        throw TinyK3Error::shapeMismatch(weight.name, std::vector<std::int64_t>(axes, -1), weight.shape);
    }
    const auto weightBytes = shard(weight.name).resolvedRange(weight.name);
    const auto scaleBytes = shard(scales.name).resolvedRange(scales.name);
    const auto biasBytes = shard(biases.name).resolvedRange(biases.name);
    const tensor::array packed = arrayOf<std::uint32_t>(weightBytes, weight);
    tensor::array scaleArrayValue = scaleArray(scales.dtype, scaleBytes, scales);
    tensor::array biasArrayValue = scaleArray(biases.dtype, biasBytes, biases);
    // Converts the values, unlike arrayOf, which reinterprets bytes. The packed weights keep their
    // stored form either way.
    if (widen_.load()) {
        scaleArrayValue = tensor::astype(scaleArrayValue, tensor::float32);
        biasArrayValue = tensor::astype(biasArrayValue, tensor::float32);
    }
    return AffineWeights(packed, scaleArrayValue, biasArrayValue, groupSize, bits);
}

// Fetches the whole quantized table on each call but dequantizes only the requested rows. Repeated
// ids give repeated rows in the order asked: 5, 5, 2 gives three rows.
tensor::array QwenCheckpoint::embedding(const std::vector<std::int64_t>& tokenIDs) const {
    const AffineWeights table =
        affineWeights(std::string(QwenTensors::embedTokens), config_.quantGroupSize, config_.quantBits, false);
    std::vector<std::int32_t> ids;
    for (const std::int64_t id : tokenIDs) {
        // Checked on the 64-bit value, before the cast below could wrap it into range. With 10
        // rows, 9 is accepted and 10 is refused.
        if (id < 0 || id >= table.outFeatures()) {
            throw TinyK3Error::configuration("token " + std::to_string(id) + " is outside the " +
                                             std::to_string(table.outFeatures()) + "-row embedding");
        }
        ids.push_back(static_cast<std::int32_t>(id));
    }
    if (!fitsArrayAxis(static_cast<std::int64_t>(ids.size()))) throw TinyK3Error::configuration("too many token ids");
    const tensor::array index(ids.data(), {static_cast<std::int32_t>(ids.size())});
    // The same index is applied to all three arrays, so each row keeps the scales and biases it
    // was quantized with.
    const AffineWeights rows(tensor::take(table.packed(), index, 0), tensor::take(table.scales(), index, 0),
                             tensor::take(table.biases(), index, 0), table.groupSize(), table.bits());
    return rows.dequantized(tensor::float32);
}

}  // namespace corvane

// A reader of one safetensors checkpoint: an 8-byte little-endian header length, a JSON header
// naming every tensor's element type, shape and byte range, then the tensor bytes. The whole
// header is checked when the file is opened (every record and range, no two tensors
// overlapping, the header at most 100 MB, read in one streaming pass that keeps only the tensor
// records and at most 16 MiB of metadata); tensors are then read with positional reads on a
// descriptor held open for the reader's life, never memory-mapped, so a file cut short while open
// yields a malformedSafetensors error rather than a fault. Every refusal is a TinyK3Error.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "array-bridge/weights/MXFP4Weights.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class SafetensorsFile {
public:
    struct TensorInfo {
        std::string name;
        std::string dtype;                // as written in the header
        std::vector<std::int64_t> shape;  // empty for a scalar
        std::int64_t offset = 0;          // absolute file offset of the first byte
        std::int64_t byteCount = 0;
        // The product of the shape (1 for a scalar); opening checked it fits.
        std::int64_t elementCount() const;
        friend bool operator==(const TensorInfo&, const TensorInfo&) = default;
    };

    // The largest header accepted; a longer one is refused as malformed before it is read.
    static constexpr std::uint64_t maximumHeaderBytes = 100'000'000;

    // Opens and checks the file. A failure to open or read it is the platform's FileError; a JSON
    // header that does not parse is the platform reader's StrictReadError; every other refusal is
    // a TinyK3Error. Nothing is kept on failure.
    static SafetensorsFile open(const std::string& path);

    // Bytes per element of a known "dtype", or none for an unknown one.
    static std::optional<std::int64_t> elementBytes(const std::string& dtype);

    const std::string& path() const;
    const std::map<std::string, TensorInfo>& tensors() const;
    const std::map<std::string, std::string>& metadata() const;
    // The file's size when it was opened.
    std::uint64_t fileBytes() const;

    bool contains(const std::string& name) const;
    // Throws missingTensor.
    const TensorInfo& info(const std::string& name) const;
    // A copy of the tensor's bytes.
    std::vector<std::uint8_t> resolvedRange(const std::string& name) const;
    // The whole tensor as 32-bit floats ("F32" or "BF16" only), in its shape.
    tensor::array array(const std::string& name) const;
    // The listed rows of a 2-D tensor, in the order given: [indices, columns] floats.
    tensor::array rows(const std::string& name, const std::vector<std::int64_t>& indices) const;
    // Rows start ..< start + count of a 2-D tensor, read as one range: [count, columns] floats.
    tensor::array rowRange(const std::string& name, std::int64_t start, std::int64_t count) const;
    // An MXFP4 matrix or expert stack from "<prefix>.weight_packed" and "<prefix>.weight_scale".
    MXFP4Weights loadExpertStack(const std::string& prefix, std::optional<std::int64_t> expertCount) const;

private:
    struct State;
    explicit SafetensorsFile(std::shared_ptr<const State> state) : state_(std::move(state)) {}
    // Reads [offset, offset + length) whole; a short read is malformedSafetensors naming `what`.
    void readExactly(std::uint64_t offset, std::size_t length, void* into, const std::string& what) const;

    std::shared_ptr<const State> state_;
};

}  // namespace corvane

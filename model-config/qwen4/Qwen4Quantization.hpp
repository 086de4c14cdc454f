// How a Qwen4 checkpoint is affine-quantized, module by module: the default bits and group size,
// per-module overrides keyed by module path, and the tensor-name layout the paths reveal. Only
// settings the tensor library has an affine kernel for are accepted.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace corvane {

struct Qwen4Quantization {
    std::int64_t bits = 0;
    std::int64_t groupSize = 0;
    friend bool operator==(const Qwen4Quantization&, const Qwen4Quantization&) = default;
    friend auto operator<=>(const Qwen4Quantization&, const Qwen4Quantization&) = default;

    // "<bits>-bit g<group size>"
    std::string description() const;
    // valueCount x bits / 32 (the 32-bit words of a packed row); throws Qwen4Error (configuration)
    // when the product leaves the 64-bit range.
    static std::int64_t packedWidth(std::int64_t valueCount, std::int64_t bits);
};

enum class Qwen4ModuleLayout { mlxVLM, mlxLM };

std::string_view rawValue(Qwen4ModuleLayout layout);  // "mlx-vlm", "mlx-lm"
std::optional<Qwen4ModuleLayout> qwen4ModuleLayoutFromRawValue(std::string_view raw);
std::string_view modelPrefix(Qwen4ModuleLayout layout);  // "language_model.model.", "model."
std::string_view headName(Qwen4ModuleLayout layout);     // "language_model.lm_head", "lm_head"

struct Qwen4QuantizationMap {
    Qwen4Quantization defaultQuantization;
    std::map<std::string, Qwen4Quantization> overrides;  // by module path
    Qwen4ModuleLayout layout = Qwen4ModuleLayout::mlxLM;
    friend bool operator==(const Qwen4QuantizationMap&, const Qwen4QuantizationMap&) = default;

    static constexpr std::string_view reservedKeys[] = {"bits", "group_size", "mode"};
    static constexpr std::string_view mtpPrefix = "mtp.";

    // Reads "quantization" (and checks "quantization_config" equals it) from the top-level object
    // at `path`. Throws Qwen4Error.
    static Qwen4QuantizationMap load(const nlohmann::json& topLevel, const std::string& path);
    // One quantization object; refusals become the quantization case prefixed by `context`.
    static Qwen4Quantization parseEntry(const nlohmann::json& object, const std::string& path,
                                        const std::string& context);
    // The pair when the tensor library has an affine kernel for it; throws quantization otherwise.
    static Qwen4Quantization validateAffine(std::int64_t bits, std::int64_t groupSize);

    bool hasMTPOverrides() const;
    // The override stored under exactly `modulePath`, else the default.
    Qwen4Quantization lookup(const std::string& modulePath) const;
};

}  // namespace corvane

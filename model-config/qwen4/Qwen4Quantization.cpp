/*
 * Turns the checkpoint's "quantization" object into a default plus per-module overrides, and
 * answers lookups by module path. Loading parses the default first, then the overrides, infers the
 * module layout from the override names, and last checks that each name fits that layout. Both
 * default and overrides go through parseEntry, which ends in validateAffine, so a loaded map holds
 * only bit widths and group sizes listed in AffineWeights. Prefix and head names come from the
 * layout helpers, which keeps inference and checking in agreement.
 */
#include "model-config/qwen4/Qwen4Quantization.hpp"

#include <algorithm>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "model-config/qwen4/Qwen4Error.hpp"
#include "platform/numbers/CheckedMath.hpp"

namespace corvane {

namespace {

template <typename List>
std::string joined(const List& values) {
    std::string out;
    for (auto value : values) {
        if (!out.empty()) out += ", ";
        out += std::to_string(value);
    }
    return out;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

std::string Qwen4Quantization::description() const {
    return std::to_string(bits) + "-bit g" + std::to_string(groupSize);
}

std::int64_t Qwen4Quantization::packedWidth(std::int64_t valueCount, std::int64_t bits) {
    // The product is checked before dividing, so an overflow is refused rather than wrapped into a
    // plausible width.
    const auto product = checkedMultiply(valueCount, bits);
    if (!product) {
        throw Qwen4Error::configuration("a packed row of " + std::to_string(valueCount) + " values at " +
                                        std::to_string(bits) + " bits exceeds the 64-bit range");
    }
    // Counts 32-bit words: 2048 values at 4 bits are 8192 bits, hence 256 words.
    return *product / 32;
}

std::string_view rawValue(Qwen4ModuleLayout layout) {
    return layout == Qwen4ModuleLayout::mlxVLM ? "mlx-vlm" : "mlx-lm";
}

std::optional<Qwen4ModuleLayout> qwen4ModuleLayoutFromRawValue(std::string_view raw) {
    if (raw == "mlx-vlm") return Qwen4ModuleLayout::mlxVLM;
    if (raw == "mlx-lm") return Qwen4ModuleLayout::mlxLM;
    return std::nullopt;
}

std::string_view modelPrefix(Qwen4ModuleLayout layout) {
    return layout == Qwen4ModuleLayout::mlxVLM ? "language_model.model." : "model.";
}

std::string_view headName(Qwen4ModuleLayout layout) {
    return layout == Qwen4ModuleLayout::mlxVLM ? "language_model.lm_head" : "lm_head";
}

Qwen4Quantization Qwen4QuantizationMap::validateAffine(std::int64_t bits, std::int64_t groupSize) {
    const auto& kernelBits = AffineWeights::supportedBits;
    const auto& kernelGroups = AffineWeights::supportedGroupSizes;
    if (std::find(kernelBits.begin(), kernelBits.end(), bits) == kernelBits.end()) {
        throw Qwen4Error::quantization(std::to_string(bits) + "-bit affine has no MLX kernel; the kernels take " +
                                       joined(kernelBits));
    }
    if (std::find(kernelGroups.begin(), kernelGroups.end(), groupSize) == kernelGroups.end()) {
        throw Qwen4Error::quantization("affine group size " + std::to_string(groupSize) +
                                       " has no MLX kernel; the kernels take " + joined(kernelGroups));
    }
    return Qwen4Quantization{bits, groupSize};
}

Qwen4Quantization Qwen4QuantizationMap::parseEntry(const nlohmann::json& object, const std::string& path,
                                                   const std::string& context) {
    const std::optional<std::string> mode = Qwen4Config::optionalString(object, path, "mode");
    // An absent mode is accepted as affine; only a different named mode is refused.
    if (mode && *mode != "affine") {
        throw Qwen4Error::quantization(context + ": mode '" + *mode + "'; only affine is carried");
    }
    try {
        const std::int64_t bits = Qwen4Config::requireInteger(object, path, "bits");
        const std::int64_t groupSize = Qwen4Config::requireInteger(object, path, "group_size");
        return validateAffine(bits, groupSize);
    } catch (const Qwen4Error& error) {
        // Rethrows as the quantization case, even when a reader raised configuration, and puts the
        // context in front so the message names the default or the module at fault. what() keeps
        // the inner error's prefix in the text.
        throw Qwen4Error::quantization(context + ": " + error.what());
    }
}

Qwen4QuantizationMap Qwen4QuantizationMap::load(const nlohmann::json& topLevel, const std::string& path) {
    const auto [quantization, quantizationPath] = Qwen4Config::requireObject(topLevel, path, "quantization");
    // The second key is optional, but when present it must be an object equal to the first in
    // full, overrides included.
    if (topLevel.contains("quantization_config")) {
        const nlohmann::json& copy = topLevel["quantization_config"];
        if (!copy.is_object() || copy != quantization) {
            throw Qwen4Error::quantization("quantization and quantization_config differ; neither can be trusted");
        }
    }
    Qwen4QuantizationMap map;
    map.defaultQuantization = parseEntry(quantization, quantizationPath, "the default");
    for (const auto& [key, value] : quantization.items()) {
        // The default's own fields sit beside the overrides in one object; without this skip, a
        // plain number such as bits would be refused below as a malformed override.
        if (std::find(std::begin(reservedKeys), std::end(reservedKeys), key) != std::end(reservedKeys)) continue;
        if (!value.is_object()) {
            throw Qwen4Error::quantization(key + ": an override must be an object of bits and group_size");
        }
        map.overrides[key] = parseEntry(value, "quantization." + key + ".", key);
    }
    // One override under the mlx-vlm model prefix settles the layout; with none, as in a map
    // without overrides, it is mlx-lm.
    const bool visionLanguage = std::any_of(map.overrides.begin(), map.overrides.end(), [](const auto& entry) {
        return startsWith(entry.first, modelPrefix(Qwen4ModuleLayout::mlxVLM));
    });
    map.layout = visionLanguage ? Qwen4ModuleLayout::mlxVLM : Qwen4ModuleLayout::mlxLM;
    // Needs a second pass because the layout is known only once all overrides are read. With an
    // mlx-vlm layout, "language_model.lm_head" passes but a bare "lm_head" is refused, as is a
    // path starting with "model.". Paths under mtpPrefix are accepted for mlx-vlm only.
    for (const auto& [modulePath, entry] : map.overrides) {
        const bool belongs = startsWith(modulePath, modelPrefix(map.layout)) || modulePath == headName(map.layout) ||
                             (map.layout == Qwen4ModuleLayout::mlxVLM && startsWith(modulePath, mtpPrefix));
        if (!belongs) {
            throw Qwen4Error::quantization(modulePath + " is not a module of the " + std::string(rawValue(map.layout)) +
                                           " layout");
        }
    }
    return map;
}

bool Qwen4QuantizationMap::hasMTPOverrides() const {
    return std::any_of(overrides.begin(), overrides.end(),
                       [](const auto& entry) { return startsWith(entry.first, mtpPrefix); });
}

Qwen4Quantization Qwen4QuantizationMap::lookup(const std::string& modulePath) const {
    // Matches the full module path exactly: an override on a parent path does not reach the
    // modules below it, which get the default.
    const auto found = overrides.find(modulePath);
    return found == overrides.end() ? defaultQuantization : found->second;
}

}  // namespace corvane

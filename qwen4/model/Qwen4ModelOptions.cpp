/*
 * Defines the named residency combinations and names a given combination by comparing all three
 * flags with them.
 */
#include "qwen4/model/Qwen4ModelOptions.hpp"

namespace corvane {

const Qwen4Residency Qwen4Residency::none{false, false, false};
const Qwen4Residency Qwen4Residency::layerDense{true, false, false};
const Qwen4Residency Qwen4Residency::layerDenseAndHead{true, true, false};
const Qwen4Residency Qwen4Residency::everything{true, true, true};
// Each rung keeps the pins of the one before it and adds one more, so the order here is what makes
// a later index pin more.
const std::array<Qwen4Residency, 4> Qwen4Residency::rungs{
    Qwen4Residency{false, false, false}, Qwen4Residency{true, false, false}, Qwen4Residency{true, true, false},
    Qwen4Residency{true, true, true}};

std::string Qwen4Residency::description() const {
    if (*this == none) return "floor";
    if (*this == layerDense) return "layer-dense";
    if (*this == layerDenseAndHead) return "layer-dense-and-head";
    if (*this == everything) return "everything";
    // Combinations off the ladder are spelled out: the head alone gives "dense false, head true,
    // experts false".
    const auto flag = [](bool value) { return std::string(value ? "true" : "false"); };
    return "dense " + flag(pinsLayerDense) + ", head " + flag(pinsHead) + ", experts " + flag(pinsExperts);
}

}  // namespace corvane

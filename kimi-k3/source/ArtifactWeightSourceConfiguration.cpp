/*
 * Checks a serving configuration for contradictions before any artifact is opened, throwing a
 * configuration error at the first one found. Only facts the configuration carries itself are
 * judged here; whatever depends on the artifact, such as its layer count or stored bytes, is
 * checked later by ArtifactWeightSource::openFiles, which relies on these checks having passed.
 */
#include "kimi-k3/source/ArtifactWeightSourceConfiguration.hpp"

#include <string>

#include "model-config/k3/TinyK3Error.hpp"

namespace corvane {

ArtifactWeightSourceConfiguration ArtifactWeightSourceConfiguration::validate() const {
    const std::string depth = std::to_string(deterministicReadAhead);
    if (deterministicReadAhead != 0 && deterministicReadAhead != 1) {
        throw TinyK3Error::configuration("deterministicReadAhead " + depth +
                                         " is neither 0 (serial, the "
                                         "default) nor 1 (one layer staged while one is resident). The depth is "
                                         "refused rather than clamped: a deeper window is a budget term nothing "
                                         "has measured, and silently reducing it would hide that.");
    }
    // An unset budget and a budget of 0 are refused alike at depth 1; at depth 0 neither matters.
    if (deterministicReadAhead == 1 && budgetBytes.value_or(0) == 0) {
        throw TinyK3Error::configuration(
            "deterministicReadAhead " + depth + " needs a declared " +
            "budget: staged bytes are resident bytes, and the run's memory contract requires "
            "that bound to be stated before the run rather than discovered "
            "during it.");
    }
    // Only negative indices can be refused here, since the upper bound needs the artifact's layer
    // count.
    for (const std::int64_t layer : pinnedLayers) {
        if (layer < 0) {
            const std::string text = std::to_string(layer);
            throw TinyK3Error::configuration("layer " + text +
                                             " cannot be pinned: the pinned set names layers of this " +
                                             "artifact, and there is no layer " + text + ".");
        }
    }
    if (!pinnedLayers.empty() && pinnedBudgetBytes == 0) {
        throw TinyK3Error::configuration(
            std::to_string(pinnedLayers.size()) +
            " layers are pinned against a declared pin budget of 0 B. "
            "Pinned bytes are resident bytes for the whole run, so the residency has "
            "to be stated before it, as the run's memory contract requires — refused rather than assumed.");
    }
    // Equal sizes plus every table key being pinned proves the two sets equal, as keys are unique.
    // A table for {3, 7} against pins {3, 5} has the right size but fails on 7.
    if (expectedPinnedLayerBytes) {
        bool same = expectedPinnedLayerBytes->size() == pinnedLayers.size();
        for (const auto& [layer, bytes] : *expectedPinnedLayerBytes) same = same && pinnedLayers.contains(layer);
        if (!same) {
            throw TinyK3Error::configuration(
                "the memory plan's per-layer byte table does not name exactly its pinned set");
        }
    }
    return *this;
}

}  // namespace corvane

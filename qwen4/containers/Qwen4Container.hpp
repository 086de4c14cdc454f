// An opened Qwen4 mixture-of-experts container: its configuration and manifest cross-checked,
// every listed file's size and every tile and row-page header compared with them, the layouts the
// weight reads (Qwen4WeightReads, through a run's read pipeline) use, and the read accounting they
// count into. Immutable once opened but for the read mode and the counter.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/Qwen4ReadCounter.hpp"
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"
#include "qwen4/ngram/Qwen4NGramTable.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

enum class Qwen4ExpertProjection { gate, up, down };
inline constexpr Qwen4ExpertProjection allQwen4ExpertProjections[] = {
    Qwen4ExpertProjection::gate, Qwen4ExpertProjection::up, Qwen4ExpertProjection::down};
std::string_view rawValue(Qwen4ExpertProjection projection);  // "gate", "up", "down"

class Qwen4Container {
public:
    using ExpertLayouts = std::map<std::string, std::map<Qwen4ExpertProjection, QuantizedTileContainer::Layout>>;

    // Parses and checks both documents, then every file against the manifest. Throws Qwen4Error,
    // StorageCoreError, the header readers' errors or the opener's; a failure leaves no
    // descriptor open.
    static std::shared_ptr<Qwen4Container> open(std::string_view configBytes, std::string_view manifestBytes,
                                                ModelFileAccess fileAccess, std::string prefix);
    // Reads "config.json" and "manifest.json" of the folder and opens with the default access.
    static std::shared_ptr<Qwen4Container> load(const std::string& folder);

    const Qwen4Config& config() const { return config_; }
    const Qwen4Manifest& manifest() const { return manifest_; }
    const ModelFileAccess& fileAccess() const { return fileAccess_; }
    Qwen4ReadCounter& reads() const { return reads_; }
    const Qwen4NGramGeometry& ngramGeometry() const { return ngramGeometry_; }
    const Qwen4NGramTable& ngramTable() const { return *ngramTable_; }
    const QuantizedTileContainer::Layout& headLayout() const { return headLayout_; }
    const ExpertLayouts& expertLayouts() const { return expertLayouts_; }
    // The tile layout of a layer unit's projection; Qwen4Error (artifact) when the container has none.
    const QuantizedTileContainer::Layout& expertLayout(const std::string& unit, Qwen4ExpertProjection projection) const;
    const std::string& prefix() const { return prefix_; }
    const Qwen4ArtifactBehaviour& behaviour() const { return manifest_.behaviour; }
    std::int64_t headTileCount() const { return headLayout_.tileCount; }
    std::string path(const std::string& manifestPath) const { return prefix_ + manifestPath; }

    // Whether the read pipelines a model makes for itself over this container keep the bytes out
    // of the page cache (direct I/O where the file allows it, else the range dropped after each
    // read). Off until set; a run's own pipeline says so itself.
    void setUncachedReads(bool uncached) const { uncachedReads_.store(uncached); }
    bool usesUncachedReads() const { return uncachedReads_.load(); }

    // The affine module's weight, scales and biases from arrays named as in the manifest.
    AffineWeights affineWeights(const std::string& module, const std::map<std::string, tensor::array>& arrays) const;

private:
    Qwen4Container() = default;
    void checkSizes() const;
    QuantizedTileContainer::Layout checkedTileHeader(const Qwen4Manifest::File& file) const;
    void openNGramTable();

    Qwen4Config config_;
    Qwen4Manifest manifest_;
    ModelFileAccess fileAccess_;
    mutable Qwen4ReadCounter reads_;
    Qwen4NGramGeometry ngramGeometry_;
    std::unique_ptr<Qwen4NGramTable> ngramTable_;
    QuantizedTileContainer::Layout headLayout_;
    ExpertLayouts expertLayouts_;
    std::string prefix_;
    mutable std::atomic<bool> uncachedReads_{false};
};

}  // namespace corvane

// An opened Qwen4 mixture-of-experts container: its configuration and manifest cross-checked,
// every listed file's size and every tile and row-page header compared with them, and the
// reads the Qwen4 model makes of everything but the routed experts: deterministic stream items
// (read ahead, adopted as arrays without a copy), embedding rows, output-head tiles and windows.
// Immutable once opened but for the read mode; every read opens a descriptor of its own and reads
// positionally, so several threads may read at once. Every read is counted in `reads`.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "array-bridge/weights/AffineWeights.hpp"
#include "model-config/qwen4/Qwen4Config.hpp"
#include "model-weights/ModelFileAccess.hpp"
#include "platform/files/UncachedFile.hpp"
#include "qwen4/containers/Qwen4Manifest.hpp"
#include "qwen4/containers/Qwen4ReadBytes.hpp"
#include "qwen4/containers/Qwen4ReadCounter.hpp"
#include "qwen4/ngram/Qwen4NGramGeometry.hpp"
#include "qwen4/ngram/Qwen4NGramTable.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "tensor/core/Array.hpp"

namespace corvane {

class Qwen4OpenFile;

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
    const std::string& prefix() const { return prefix_; }
    const Qwen4ArtifactBehaviour& behaviour() const { return manifest_.behaviour; }
    std::int64_t headTileCount() const { return headLayout_.tileCount; }
    std::string path(const std::string& manifestPath) const { return prefix_ + manifestPath; }

    // Whether the reads below, and the tile reads of an expert store made over the container, keep
    // the bytes out of the page cache (direct I/O where a request meets the file's alignment, else
    // the range dropped after the read). Off until set; a run sets it before its first read.
    void setUncachedReads(bool uncached) const { uncachedReads_.store(uncached); }
    bool usesUncachedReads() const { return uncachedReads_.load(); }
    // The routes this container's uncached reads took, summed since it was opened.
    UncachedRouteCounts uncachedRoutes() const;

    std::unique_ptr<Qwen4ReadBytes> readDeterministic(const std::vector<std::string>& names,
                                                      Qwen4ReadCounter::Category category) const;
    std::map<std::string, tensor::array> arrays(Qwen4ReadBytes& item) const;
    std::map<std::string, tensor::array> readTensors(const std::vector<std::string>& names,
                                                     Qwen4ReadCounter::Category category) const;
    AffineWeights affineWeights(const std::string& module, const std::map<std::string, tensor::array>& arrays) const;
    AffineWeights embedTokens(const std::vector<std::int64_t>& tokens) const;
    AffineWeights headTile(std::int64_t index) const;
    std::unique_ptr<Qwen4ReadBytes> readGlobals(std::int64_t first, std::int64_t count) const;
    std::vector<AffineWeights> headWindow(Qwen4ReadBytes& item) const;

private:
    Qwen4Container() = default;
    void checkSizes() const;
    QuantizedTileContainer::Layout checkedTileHeader(const Qwen4Manifest::File& file) const;
    void openNGramTable();
    // One read of a file opened for reading as the read mode says; uncached routes are summed.
    double readRange(const Qwen4OpenFile& opened, void* buffer, std::uint64_t count, std::uint64_t offset,
                     const std::string& manifestPath) const;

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
    mutable std::mutex routesLock_;
    mutable UncachedRouteCounts routes_;
};

}  // namespace corvane

// Routed experts streamed from an expert containers folder: only the routed experts' tiles are
// read, into one bounded pool of aligned buffers shared by a reader per container, wrapped as
// quantized weights without a copy and handed back after each dispatch. Reads may be scheduled
// ahead per projection or per layer. Every lease a gather takes is given back when the arrays
// over it are released, whether the gather succeeds or fails.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "qwen4/experts/QwenExpertContainers.hpp"
#include "qwen4/experts/QwenRoutedGather.hpp"
#include "storage/pool/BufferPool.hpp"
#include "storage/pool/CachePolicy.hpp"
#include "storage/reader/TileReader.hpp"

namespace corvane {

class QwenStreamedExpertBackend : public QwenExpertBackend {
public:
    enum class PrefetchScope { none, projection, layer };
    static std::string_view rawValue(PrefetchScope scope);
    static std::optional<PrefetchScope> prefetchScopeFromRawValue(std::string_view raw);

    struct Configuration {
        std::int64_t cacheBudgetExperts = 0;
        std::int64_t queueDepth = 1;
        std::int64_t readAhead = 1;
        bool noCache = false;
        CachePolicy cachePolicy;
        std::optional<double> slotAcquireTimeout;
        bool verifyDigests = false;
        PrefetchScope prefetchScope = PrefetchScope::none;
        std::int64_t expertsPerDispatch = 1;
    };

    // Throws the read plan's and the pool's refusals.
    QwenStreamedExpertBackend(QwenExpertContainers containers, QwenMoEConfig config, Configuration configuration);
    ~QwenStreamedExpertBackend() override;

    tensor::array gatherRoutedExperts(const tensor::array& x, std::int64_t layer, QwenExpertProjection projection,
                                      const QwenRouting& ids) override;
    void prefetchProjection(std::int64_t) override {}
    void prefetchLayer(std::int64_t layer, const QwenRouting& ids) override;

    const QwenExpertContainers& containers() const { return containers_; }
    const Configuration& configuration() const { return configuration_; }
    const QwenMoEConfig& config() const { return config_; }
    std::uint64_t bytesRequested() const;
    bool byteAccountingOverflowed() const;
    std::int64_t expertReads() const;
    std::int64_t digestChecks() const;
    double acquireWaitSeconds() const;
    QwenGatherPhases& phases() { return phases_; }
    BufferPoolStatistics poolStatistics() const { return pool_->statistics(); }
    std::vector<TileReaderStatistics> readerStatistics() const;
    // Closes every reader and drops the pool's cached tiles.
    void shutdown();

private:
    std::shared_ptr<TileReader> reader(const QwenExpertContainers::Entry& entry);
    std::uint64_t sourceID(const QwenExpertContainers::Entry& entry) const;
    void prefetch(std::int64_t layer, QwenExpertProjection projection, const QwenRouting& ids);
    AffineWeights loadExpert(const QwenExpertContainers::Entry& entry, std::uint64_t source,
                             const std::shared_ptr<TileReader>& reader, std::int64_t expert);

    QwenExpertContainers containers_;
    Configuration configuration_;
    QwenMoEConfig config_;
    std::shared_ptr<BufferPool> pool_;
    std::map<std::string, std::uint64_t> sourceIDs_;
    mutable std::mutex lock_;  // readers and counters
    std::map<std::string, std::shared_ptr<TileReader>> readers_;
    std::uint64_t bytesRequested_ = 0;
    bool byteAccountingOverflowed_ = false;
    std::int64_t expertReads_ = 0;
    std::int64_t digestChecks_ = 0;
    double acquireWaitSeconds_ = 0;
    QwenGatherPhases phases_;
};

}  // namespace corvane

// Routed experts streamed from an expert containers folder through one read pipeline of the
// backend's own: only the routed experts' tiles are read, one read per stored tile, wrapped as
// quantized weights where they landed (no copy) and let go after each dispatch. Reads may be asked
// for ahead per projection or per layer (within the pipeline's read-ahead term), and up to
// `cacheBudgetExperts` landed tiles stay for later gathers as the cache policy says. Every tile a
// gather takes is let go when the arrays over it are released, whether the gather succeeds or fails.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "qwen4/experts/QwenExpertContainers.hpp"
#include "qwen4/experts/QwenRoutedGather.hpp"
#include "storage/pipeline/ReadPipeline.hpp"
#include "storage/pool/CachePolicy.hpp"

namespace corvane {

class QwenStreamedExpertBackend : public QwenExpertBackend {
public:
    enum class PrefetchScope { none, projection, layer };
    static std::string_view rawValue(PrefetchScope scope);
    static std::optional<PrefetchScope> prefetchScopeFromRawValue(std::string_view raw);

    struct Configuration {
        std::int64_t cacheBudgetExperts = 0;  // landed tiles kept between gathers
        std::int64_t queueDepth = 1;          // reads at the device at once
        std::int64_t readAhead = 1;           // experts of three projections the read-ahead term holds
        bool noCache = false;
        CachePolicy cachePolicy;
        std::optional<double> slotAcquireTimeout;  // the longest wait for one tile
        bool verifyDigests = false;
        PrefetchScope prefetchScope = PrefetchScope::none;
        std::int64_t expertsPerDispatch = 1;
        // Tests: the device the pipeline reads through.
        std::function<std::unique_ptr<ReadDevice>()> device;
    };

    // Throws TinyK3Error (configuration) for counts that leave 64 bits, and the pipeline's refusals.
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
    // The pipeline's counters (what it holds now among them), and the tiles kept between gathers.
    ReadPipelineCounters readCounters() const { return pipeline_->counters(); }
    std::size_t keptTiles() const;
    // Lets every kept and read-ahead tile go and shuts the pipeline down.
    void shutdown();

private:
    using Key = std::tuple<std::int64_t, int, std::int64_t>;  // layer, projection, expert
    void prefetch(std::int64_t layer, QwenExpertProjection projection, const QwenRouting& ids);
    ReadTicket ticketFor(const QwenExpertContainers::Entry& entry, std::int64_t expert, bool ahead);
    AffineWeights loadExpert(const QwenExpertContainers::Entry& entry, std::int64_t expert);
    void keep(const Key& key, const ReadTicket& ticket, std::uint64_t source, std::uint64_t tile);
    ReadFileId fileOf(const QwenExpertContainers::Entry& entry);

    QwenExpertContainers containers_;
    Configuration configuration_;
    QwenMoEConfig config_;
    std::shared_ptr<ReadPipeline> pipeline_;
    std::map<std::string, std::uint64_t> sourceIDs_;
    mutable std::mutex lock_;  // files, tiles and counters
    std::map<std::string, ReadFileId> files_;
    std::map<Key, ReadTicket> ahead_;  // asked for ahead, not taken yet
    std::map<Key, ReadTicket> kept_;   // landed, kept for later gathers
    std::list<Key> keptOrder_;         // least recently used first
    std::uint64_t bytesRequested_ = 0;
    bool byteAccountingOverflowed_ = false;
    std::int64_t expertReads_ = 0;
    std::int64_t digestChecks_ = 0;
    double acquireWaitSeconds_ = 0;
    QwenGatherPhases phases_;
};

}  // namespace corvane

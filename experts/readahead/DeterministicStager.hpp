// Reads the dense tensors of the next decoder layer on a thread of its own while the decode
// thread computes the current one, and hands the staged copy over exactly once. A newer request
// replaces an older one; a staged layer nobody collects is freed at the next request; every byte
// it stages is counted as staged and, when thrown away here, as discarded.
//
// The consumer owns the stager and the stager owns its thread: destroying it stops and joins.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "experts/readahead/StagedLayer.hpp"
#include "model-weights/deterministic/DeterministicBlob.hpp"
#include "model-weights/deterministic/DeterministicTensorReader.hpp"
#include "platform/concurrency/NamedThread.hpp"
#include "storage/reader/ReadActivityMeter.hpp"

namespace corvane {

class DeterministicStager {
public:
    static constexpr const char* threadLabel = "corvane.deterministic.readahead";
    static constexpr std::size_t threadStackBytes = 524288;

    struct Request {
        std::int64_t layer = 0;
        std::shared_ptr<DeterministicBlob> blob;
        std::vector<std::string> tensors;  // in the order to read them
    };

    // What waitFor hands back: the staged copy of the layer asked for, if there was one; the
    // bytes of another layer's copy it found and freed; how long it waited.
    struct Collected {
        std::unique_ptr<StagedLayer> layer;
        std::uint64_t discardedBytes = 0;
        double waitSeconds = 0;
    };

    // The stager's counters, read together under its lock.
    struct Counters {
        std::uint64_t stagedBytes = 0;
        std::uint64_t peakStagedBytes = 0;
        std::uint64_t discardedBytes = 0;
        std::uint64_t completedBytes = 0;  // a staged layer completed and not yet collected
        double stageReadSeconds = 0;
        std::int64_t errorCount = 0;
        std::optional<std::string> firstError;
        bool accountingOverflowed = false;
    };

    // Starts the thread. Throws std::system_error when it cannot be created.
    // `activity`, when given, is told when each layer's reading starts and ends.
    explicit DeterministicStager(std::shared_ptr<const DeterministicTensorReader> reader,
                                 ThreadRegistry* registry = nullptr,
                                 std::shared_ptr<ReadActivityMeter> activity = nullptr);
    // Stops and joins the thread, freeing whatever it holds.
    ~DeterministicStager();
    DeterministicStager(const DeterministicStager&) = delete;
    DeterministicStager& operator=(const DeterministicStager&) = delete;

    // Asks for `layer` to be staged, replacing a request not yet started and freeing a staged
    // layer nobody collected. Does nothing after stop. The blob is the stager's until waitFor
    // for this layer returns.
    void enqueue(std::int64_t layer, std::shared_ptr<DeterministicBlob> blob, std::vector<std::string> tensors);

    // Collects the staged copy of `layer`, waiting while it is queued or being read. A staging
    // of this layer that failed is rethrown, once. A staged copy of another layer is freed.
    Collected waitFor(std::int64_t layer);

    // Ends the thread: a read in progress stops at the next tensor and what it read is freed and
    // counted discarded, as is a staged layer nobody collected. Calling it again does nothing.
    void stop();

    Counters counters() const;

private:
    void run();
    // Reads the request's tensors until one fails or stop is asked; the error of a failure.
    std::exception_ptr readLayer(const Request& request, std::map<std::string, RawTensor>& tensors) const;
    bool finishedNow() const;
    void addBytes(std::uint64_t& counter, std::uint64_t amount);

    const std::shared_ptr<const DeterministicTensorReader> reader_;
    const std::shared_ptr<ReadActivityMeter> activity_;

    mutable std::mutex monitor_;
    std::condition_variable changed_;
    std::optional<Request> queued_;
    std::optional<std::int64_t> activeLayer_;
    std::unique_ptr<StagedLayer> completed_;
    std::optional<std::int64_t> failureLayer_;
    std::exception_ptr failure_;
    bool finished_ = false;
    bool threadLive_ = false;
    std::uint64_t stagedBytes_ = 0;
    std::uint64_t peakStagedBytes_ = 0;
    std::uint64_t discardedBytes_ = 0;
    double stageReadSeconds_ = 0;
    std::int64_t errorCount_ = 0;
    std::optional<std::string> firstError_;
    bool accountingOverflowed_ = false;

    NamedThread thread_;  // last: started once every field above is set
};

}  // namespace corvane

// Counters of a run's routed-expert tile reads, all under one lock: finished reads and their
// bytes, demand reads, the time of each phase of a read, the most reads in flight, and how the
// background scheduler batched its requests. Snapshots differenced over a count give a Summary.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>

#include <nlohmann/json.hpp>

namespace corvane {

class DeepSeekV41ExpertReadTimings {
public:
    struct Snapshot {
        // reads, bytes, demandReads, header, pread, digest and queue seconds, batches,
        // batchRequests, adjacentInBatch.
        std::array<double, 10> values{};
        std::int64_t maxInFlight = 0;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };

    struct Summary {
        double reads = 0;
        double bytes = 0;
        double demandReads = 0;
        double headerSeconds = 0;
        double preadSeconds = 0;
        double digestSeconds = 0;
        double queueSeconds = 0;
        std::int64_t maxInFlight = 0;
        double batches = 0;
        double batchRequests = 0;
        double adjacentInBatch = 0;
        friend bool operator==(const Summary&, const Summary&) = default;
    };

    // One read started: inFlight and, when it grows past it, maxInFlight.
    void recordStartedRead();
    // One read finished (successfully or not) with the bytes its writer credits.
    void recordFinishedRead(std::int64_t bytes, bool onDemand);
    void addHeaderNanoseconds(std::uint64_t nanoseconds);
    void addPreadNanoseconds(std::uint64_t nanoseconds);
    void addDigestNanoseconds(std::uint64_t nanoseconds);
    void addQueueNanoseconds(std::uint64_t nanoseconds);
    // One scheduler batch that kept `requests` requests, `adjacent` of them next to another kept one.
    void recordBatch(std::int64_t requests, std::int64_t adjacent);

    Snapshot snapshot() const;
    // (now - then) / max(1, count) for every value; maxInFlight as it is now.
    Summary summary(const Snapshot& then, std::int64_t count) const;

    std::int64_t inFlight() const;

private:
    mutable std::mutex lock_;
    std::int64_t reads_ = 0;
    std::uint64_t bytes_ = 0;
    std::int64_t demandReads_ = 0;
    std::uint64_t headerNanoseconds_ = 0;
    std::uint64_t preadNanoseconds_ = 0;
    std::uint64_t digestNanoseconds_ = 0;
    std::uint64_t queueNanoseconds_ = 0;
    std::int64_t inFlight_ = 0;
    std::int64_t maxInFlight_ = 0;
    std::int64_t batches_ = 0;
    std::int64_t batchRequests_ = 0;
    std::int64_t adjacentInBatch_ = 0;
};

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DeepSeekV41ExpertReadTimings::Summary, reads, bytes, demandReads, headerSeconds,
                                   preadSeconds, digestSeconds, queueSeconds, maxInFlight, batches, batchRequests,
                                   adjacentInBatch)

}  // namespace corvane

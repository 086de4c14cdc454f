// Everything a run decodes coded weights with, created from its stated budget and checked
// before anything is allocated: deterministic and expert staging pools, the decode pool
// and the shared statistics. Shut down by its owner when the run ends.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/concurrency/QoS.hpp"
#include "weight-coding/decode/CodedDecodePool.hpp"
#include "weight-coding/decode/CodedDecodeStatistics.hpp"
#include "weight-coding/decode/CodedReadPolicy.hpp"
#include "weight-coding/decode/CodedStagingBudget.hpp"
#include "weight-coding/decode/CodedStagingPool.hpp"

namespace corvane {

class CodedDecodeResources {
public:
    // Throws CodedDecodeError (and StorageCoreError when memory cannot be had); whatever was
    // made before a failure is released.
    CodedDecodeResources(CodedStagingBudget budget, QoSClass qualityOfService);
    ~CodedDecodeResources();
    CodedDecodeResources(const CodedDecodeResources&) = delete;
    CodedDecodeResources& operator=(const CodedDecodeResources&) = delete;

    const CodedStagingBudget& budget() const noexcept { return budget_; }
    // The pieces are shared so that readers bound to them stay valid however they are held.
    const std::shared_ptr<CodedStagingPool>& deterministicStaging() const noexcept { return deterministicStaging_; }
    const std::shared_ptr<CodedStagingPool>& expertStaging() const noexcept { return expertStaging_; }
    const std::shared_ptr<CodedStagingPool>& staging(CodedReadPath path) const noexcept {
        return path == CodedReadPath::deterministic ? deterministicStaging_ : expertStaging_;
    }
    const std::shared_ptr<CodedDecodePool>& decodePool() const noexcept { return decodePool_; }
    const std::shared_ptr<CodedDecodeStatistics>& statistics() const noexcept { return statistics_; }

    // Both staging pools' bytes plus the decode pool's working bytes.
    std::uint64_t allocatedBytes() const;
    // Ends the decode workers, failing queued reads.
    void shutdown();

private:
    CodedStagingBudget budget_;
    std::shared_ptr<CodedDecodeStatistics> statistics_;
    std::shared_ptr<CodedStagingPool> deterministicStaging_;
    std::shared_ptr<CodedStagingPool> expertStaging_;
    std::shared_ptr<CodedDecodePool> decodePool_;
};

}  // namespace corvane

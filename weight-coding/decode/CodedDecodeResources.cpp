/*
 * Turns one stated budget into the pools and counters of a coded run, refusing a budget with too
 * few staging slots before it allocates a pool. The constructor checks first and creates the pools
 * afterwards; shutdown then acts on the decode pool alone, while the staging pools live as long as
 * someone shares them.
 */
#include "weight-coding/decode/CodedDecodeResources.hpp"

#include <string>

#include "weight-coding/decode/CodedDecodeError.hpp"
#include "weight-coding/zstd/ZstdShim.hpp"

namespace corvane {

CodedDecodeResources::CodedDecodeResources(CodedStagingBudget budget, QoSClass qualityOfService)
    : budget_(budget), statistics_(std::make_shared<CodedDecodeStatistics>()) {
    if (budget.deterministicReads < 1 || budget.expertReads < 1) {
        throw CodedDecodeError::configuration("a coded run needs at least one staging slot per path, got " +
                                              std::to_string(budget.deterministicReads) + " deterministic and " +
                                              std::to_string(budget.expertReads) + " expert");
    }
    const std::uint64_t contextBytes = corvane_zstd_dctx_size();
    if (contextBytes > CodedStagingBudget::decodingContextBytes()) {
        throw CodedDecodeError::configuration("the linked libzstd needs " + std::to_string(contextBytes) +
                                              " B per decoding context; the stated term allows " +
                                              std::to_string(CodedStagingBudget::decodingContextBytes()));
    }
    // The destructor does not run for a half-built object, so if a later pool throws, the
    // shared_ptr members alone release the earlier ones.
    deterministicStaging_ =
        std::make_shared<CodedStagingPool>(budget.deterministicReads, CodedStagingBudget::deterministicSlotBytes);
    expertStaging_ = std::make_shared<CodedStagingPool>(budget.expertReads, CodedStagingBudget::expertSlotBytes);
    decodePool_ = std::make_shared<CodedDecodePool>(budget.decodeWorkers, qualityOfService);
}

CodedDecodeResources::~CodedDecodeResources() { shutdown(); }

std::uint64_t CodedDecodeResources::allocatedBytes() const {
    return deterministicStaging_->totalBytes() + expertStaging_->totalBytes() + decodePool_->workingBytes();
}

void CodedDecodeResources::shutdown() {
    // An explicit shutdown is followed by a second one from the destructor, so the pool's shutdown
    // has to bear repeated calls.
    if (decodePool_) decodePool_->shutdown();
}

}  // namespace corvane

// How the units of a V4.1 artifact read their payload files: through the one read pipeline of the
// run, each file registered once (opened through the units' file access, its length checked
// against the one the manifest was reconciled against, kept open until the pipeline shuts down),
// every byte range one request. The bytes are used where they land: an array over a landed read
// holds a copy of its ticket, so the read's room in the arena lives exactly as long as the array.
// A unit opened on its own makes a small pipeline of its own on its first read.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/reads/ModelWeightReads.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class DeepSeekV41UnitReads {
public:
    // One byte range of a payload file, and the length the file must have.
    struct Range {
        std::string reference;
        std::uint64_t fileBytes = 0;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        bool operator==(const Range&) const = default;
    };

    DeepSeekV41UnitReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access);
    DeepSeekV41UnitReads(const DeepSeekV41UnitReads&) = delete;
    DeepSeekV41UnitReads& operator=(const DeepSeekV41UnitReads&) = delete;

    // A pipeline of its own for a unit read on its own: an arena of `arenaBytes`, one read at a
    // time, through the page cache.
    static std::shared_ptr<DeepSeekV41UnitReads> ownPipeline(ModelFileAccess access, std::int64_t arenaBytes);

    // Queues the ranges in the order given, as reads of `kind` at `priority`. Throws the opener's
    // errors, DeepSeekV41Error (artifact) "<reference> changed length after manifest
    // reconciliation", and ReadPipelineError for a range the pipeline refuses; nothing is queued
    // then.
    std::vector<ReadTicket> submit(const std::vector<Range>& ranges, ReadKind kind, std::int64_t priority, bool ahead);
    ReadTicket submit(const Range& range, ReadKind kind, std::int64_t priority, bool ahead);

    std::shared_ptr<ReadPipeline> pipeline() const { return reads_.madePipeline(); }
    const ModelFileAccess& fileAccess() const { return reads_.fileAccess(); }
    // Files registered so far.
    std::int64_t fileCount() const { return reads_.fileCount(); }
    // The pipeline's file of a range, registered on first use (submit's refusals).
    ReadFileId file(const Range& range);

private:
    ModelWeightReads reads_;
};

}  // namespace corvane

// The read pipeline's file of each path a model reads, registered at its first use and kept for the
// holder's life: one registration however often and from however many threads the path is asked
// for. Every reader of a model's files (dense weights, expert tiles) keeps its ids here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "storage/pipeline/DecodedRangeSource.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class PipelineFiles {
public:
    PipelineFiles() = default;
    PipelineFiles(const PipelineFiles&) = delete;
    PipelineFiles& operator=(const PipelineFiles&) = delete;

    // The file of `path` in `pipeline` (a holder registers all its paths with one pipeline); the
    // first time, `open` gives its descriptor (called outside the lock: an opener may take its time)
    // and it is registered with `decoded` and `check` as ReadPipeline::openFile does. What they throw
    // passes through and registers nothing. A path two threads register at once is registered twice,
    // and the first to finish is kept: both ids read the same bytes.
    ReadFileId file(ReadPipeline& pipeline, const std::string& path, const std::function<int()>& open,
                    std::shared_ptr<DecodedRangeSource> decoded = nullptr, ReadFileCheck check = {});
    // Paths registered so far.
    std::int64_t count() const;

private:
    mutable std::mutex lock_;
    std::map<std::string, ReadFileId> files_;  // guarded by lock_
};

}  // namespace corvane

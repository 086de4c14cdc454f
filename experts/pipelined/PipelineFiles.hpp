// The read pipeline's file of each path a tile source reads, registered at its first use and
// kept for the holder's life: one registration however often and from however many threads the
// path is asked for.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "storage/pipeline/DecodedRangeSource.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class PipelineFiles {
public:
    // Registers with `pipeline` (a holder checks it is there before asking for a file).
    explicit PipelineFiles(std::shared_ptr<ReadPipeline> pipeline) : pipeline_(std::move(pipeline)) {}

    // The file of `path`; the first time, `open` gives its descriptor (called outside the lock: an
    // opener may take its time) and it is registered with `decoded` and `check` as
    // ReadPipeline::openFile does. What they throw passes through and registers nothing. A path two
    // threads register at once is registered twice, and the first to finish is kept: both ids read
    // the same bytes.
    ReadFileId file(const std::string& path, const std::function<int()>& open,
                    std::shared_ptr<DecodedRangeSource> decoded = nullptr, ReadFileCheck check = {});

private:
    const std::shared_ptr<ReadPipeline> pipeline_;
    std::mutex lock_;
    std::map<std::string, ReadFileId> files_;  // guarded by lock_
};

}  // namespace corvane

/*
 * Looks a path up under the lock, opens and registers it without the lock, then locks again to
 * store the id.
 */
#include "model-weights/reads/PipelineFiles.hpp"

#include <utility>

namespace corvane {

ReadFileId PipelineFiles::file(ReadPipeline& pipeline, const std::string& path, const std::function<int()>& open,
                               std::shared_ptr<DecodedRangeSource> decoded, ReadFileCheck check) {
    {
        const std::lock_guard lock(lock_);
        if (const auto found = files_.find(path); found != files_.end()) return found->second;
    }
    const ReadFileId file = pipeline.openFile(open(), path, std::move(decoded), std::move(check));
    const std::lock_guard lock(lock_);
    // emplace leaves an existing entry alone, so a thread that finishes second returns the first
    // thread's id.
    return files_.emplace(path, file).first->second;
}

std::int64_t PipelineFiles::count() const {
    const std::lock_guard lock(lock_);
    return static_cast<std::int64_t>(files_.size());
}

}  // namespace corvane

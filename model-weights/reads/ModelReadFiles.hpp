// The payload files of one model registered with its read pipeline, once each: opened through the
// model's file access at the first use (a rooted access checks the file's identity as it opens
// it, and its recheck runs at the file's first read of each pass), handed to the family's check,
// then kept open by the pipeline until it shuts down.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/reads/PipelineFiles.hpp"
#include "storage/pipeline/DecodedRangeSource.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class ModelReadFiles {
public:
    // Runs on a file's new descriptor before the pipeline keeps it (a length check, say); what it
    // throws passes through, with the descriptor closed and nothing registered.
    using Admit = std::function<void(int descriptor, const std::string& path)>;

    // An access without an opener opens as the default access does.
    explicit ModelReadFiles(ModelFileAccess access);
    ModelReadFiles(const ModelReadFiles&) = delete;
    ModelReadFiles& operator=(const ModelReadFiles&) = delete;

    // The file registered for `path` with `pipeline` (opened, admitted and registered now when it
    // was not; a coded file with the source its decoded bytes are read through). The opener's and
    // the pipeline's errors pass through; nothing is registered then.
    ReadFileId file(ReadPipeline& pipeline, const std::string& path, const Admit& admit = {},
                    std::shared_ptr<DecodedRangeSource> decoded = nullptr);
    // Files registered so far.
    std::int64_t count() const;
    const ModelFileAccess& access() const { return access_; }

private:
    const ModelFileAccess access_;
    PipelineFiles files_;
};

}  // namespace corvane

// One model's weight reads through one read pipeline: a run's pipeline (its runner's to end), or a
// pipeline of the reads' own, made at the first read from a configuration and shut down when the
// reads end; the model's payload files registered with it once each (ModelReadFiles), and each read
// one byte range of a file named by its path, with its kind, priority and read-ahead flag.
//
// Thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "model-weights/ModelFileAccess.hpp"
#include "model-weights/reads/ModelReadFiles.hpp"
#include "storage/pipeline/ReadPipeline.hpp"

namespace corvane {

class ModelWeightReads {
public:
    struct Read {
        std::string path;
        std::uint64_t offset = 0;
        std::uint64_t length = 0;
        ReadKind kind = ReadKind::dense;
        std::int64_t priority = 0;
        bool ahead = false;
    };

    // Over a run's pipeline; throws std::invalid_argument for none.
    ModelWeightReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access);
    // A pipeline of its own, made at the first read with `configuration` (validated now: its
    // refusal passes through) and shut down with `endReason` when the reads end.
    ModelWeightReads(ReadPipelineConfiguration configuration, ModelFileAccess access, std::string endReason);
    ~ModelWeightReads();
    ModelWeightReads(const ModelWeightReads&) = delete;
    ModelWeightReads& operator=(const ModelWeightReads&) = delete;

    // The pipeline (made now when it was deferred).
    std::shared_ptr<ReadPipeline> pipeline();
    // The pipeline once there is one; absent while it is deferred.
    std::shared_ptr<ReadPipeline> madePipeline() const;
    // The configuration of a deferred pipeline not made yet; absent otherwise.
    std::optional<ReadPipelineConfiguration> deferredConfiguration() const;

    // The file registered for `path` (opened, admitted and registered now when it was not; a coded
    // file with its decoded source). The opener's, the admission's and the pipeline's errors pass
    // through; nothing is registered then.
    ReadFileId file(const std::string& path, const ModelReadFiles::Admit& admit = {},
                    std::shared_ptr<DecodedRangeSource> decoded = nullptr);
    // The readable bytes of the file at `path`.
    std::uint64_t fileBytes(const std::string& path);
    // Submits the reads in order and returns their tickets; the errors of file and of the
    // pipeline's submit pass through, and nothing is queued then.
    std::vector<ReadTicket> submit(const std::vector<Read>& reads);

    // Files registered so far.
    std::int64_t fileCount() const { return files_.count(); }
    const ModelFileAccess& fileAccess() const { return files_.access(); }

private:
    ModelReadFiles files_;
    const std::string endReason_;
    mutable std::mutex lock_;
    std::optional<ReadPipelineConfiguration> deferred_;  // guarded by lock_
    std::shared_ptr<ReadPipeline> pipeline_;             // guarded by lock_
    const bool ownsPipeline_;
};

}  // namespace corvane

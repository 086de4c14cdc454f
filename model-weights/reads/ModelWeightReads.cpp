/*
 * Turns reads named by path into pipeline requests. The pipeline is either given or made under the
 * lock on first need, and file registration, length queries and submission all get it through the
 * same accessor. A configuration waits in deferred_ until then, and ownership is fixed at
 * construction, so the destructor knows whether to shut the pipeline down.
 */
#include "model-weights/reads/ModelWeightReads.hpp"

#include <stdexcept>
#include <utility>

namespace corvane {

ModelWeightReads::ModelWeightReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access)
    : files_(std::move(access)), pipeline_(std::move(pipeline)), ownsPipeline_(false) {
    if (!pipeline_) throw std::invalid_argument("a model's weight reads need a read pipeline");
}

ModelWeightReads::ModelWeightReads(ReadPipelineConfiguration configuration, ModelFileAccess access,
                                   std::string endReason)
    : files_(std::move(access)), endReason_(std::move(endReason)), ownsPipeline_(true) {
    configuration.validate();
    deferred_ = std::move(configuration);
}

ModelWeightReads::~ModelWeightReads() {
    // A deferred pipeline that was never made leaves nothing to shut down.
    if (ownsPipeline_ && pipeline_) pipeline_->shutdown(endReason_);
}

std::shared_ptr<ReadPipeline> ModelWeightReads::pipeline() {
    const std::lock_guard lock(lock_);
    if (!pipeline_ && deferred_) {
        pipeline_ = std::make_shared<ReadPipeline>(*deferred_);
        // Cleared after the pipeline exists: if making it throws, the configuration stays and the
        // next call tries again.
        deferred_.reset();
    }
    return pipeline_;
}

std::shared_ptr<ReadPipeline> ModelWeightReads::madePipeline() const {
    const std::lock_guard lock(lock_);
    return pipeline_;
}

std::optional<ReadPipelineConfiguration> ModelWeightReads::deferredConfiguration() const {
    const std::lock_guard lock(lock_);
    return deferred_;
}

ReadFileId ModelWeightReads::file(const std::string& path, const ModelReadFiles::Admit& admit,
                                  std::shared_ptr<DecodedRangeSource> decoded) {
    return files_.file(*pipeline(), path, admit, std::move(decoded));
}

std::uint64_t ModelWeightReads::fileBytes(const std::string& path) {
    const ReadFileId id = file(path);
    return pipeline()->fileBytes(id);
}

std::vector<ReadTicket> ModelWeightReads::submit(const std::vector<Read>& reads) {
    std::vector<ReadRequest> requests;
    requests.reserve(reads.size());
    for (const Read& read : reads) {
        // Every path is resolved before anything is submitted, so a file that fails to open leaves
        // no earlier read queued.
        requests.push_back(
            ReadRequest{file(read.path), read.offset, read.length, read.priority, read.kind, read.ahead});
    }
    // Returns before asking for the pipeline, so an empty list does not make a deferred one.
    if (requests.empty()) return {};
    return pipeline()->submit(requests);
}

}  // namespace corvane

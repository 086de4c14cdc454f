/*
 * Turns byte ranges of payload files into requests on a shared read pipeline. A submit first
 * resolves each range to a registered file and checks its length, then hands the whole batch over
 * in one call, so a range refused on the way leaves none of the batch queued.
 */
#include "deepseek-v41/artifact/DeepSeekV41UnitReads.hpp"

#include <algorithm>

#include "deepseek-v41/artifact/ArtifactErrors.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

// Runs in the constructor's initializer list, so a null pipeline is refused before `reads_` is
// built from it.
std::shared_ptr<ReadPipeline> requiredPipeline(std::shared_ptr<ReadPipeline> pipeline) {
    if (!pipeline) throw v41::artifactError("the artifact's reads need a read pipeline");
    return pipeline;
}

}  // namespace

DeepSeekV41UnitReads::DeepSeekV41UnitReads(std::shared_ptr<ReadPipeline> pipeline, ModelFileAccess access)
    : reads_(requiredPipeline(std::move(pipeline)), std::move(access)) {}

std::shared_ptr<DeepSeekV41UnitReads> DeepSeekV41UnitReads::ownPipeline(ModelFileAccess access,
                                                                        std::int64_t arenaBytes) {
    ReadPipelineConfiguration configuration;
    // The arena is raised to at least one granule: asking for 0 bytes yields an arena of
    // `granuleBytes`.
    configuration.arenaBytes = std::max<std::int64_t>(arenaBytes, configuration.granuleBytes);
    configuration.readAheadBytes = 0;
    configuration.queueDepth = 1;
    configuration.engine = ReadEngine::threads;
    return std::make_shared<DeepSeekV41UnitReads>(std::make_shared<ReadPipeline>(configuration), std::move(access));
}

ReadFileId DeepSeekV41UnitReads::file(const Range& range) {
    const auto changed = [&range] {
        return v41::artifactError(range.reference + " changed length after manifest reconciliation");
    };
    // A file whose length moved is refused before the pipeline keeps it open.
    const ReadFileId id = reads_.file(range.reference, [&](int descriptor, const std::string& path) {
        if (static_cast<std::uint64_t>(sequence_file_io::fileLength(descriptor, path)) != range.fileBytes)
            throw changed();
    });
    // Covers a file registered earlier through another range: if the pipeline knows it as 4096
    // bytes and this range claims 8192, the range is refused here.
    if (pipeline()->fileBytes(id) != range.fileBytes) throw changed();
    return id;
}

std::vector<ReadTicket> DeepSeekV41UnitReads::submit(const std::vector<Range>& ranges, ReadKind kind,
                                                     std::int64_t priority, bool ahead) {
    std::vector<ReadRequest> requests;
    requests.reserve(ranges.size());
    // `file` may throw partway through; nothing has been submitted by then, though files
    // registered for earlier ranges stay registered.
    for (const Range& range : ranges) {
        requests.push_back(ReadRequest{file(range), range.offset, range.length, priority, kind, ahead});
    }
    return pipeline()->submit(requests);
}

ReadTicket DeepSeekV41UnitReads::submit(const Range& range, ReadKind kind, std::int64_t priority, bool ahead) {
    return submit(std::vector<Range>{range}, kind, priority, ahead).front();
}

}  // namespace corvane

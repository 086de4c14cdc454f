/*
 * Settles each knob once, so that the engine, the accepted event and the run record work from one
 * set of values. The constructor merges a request with the defaults, and the engine may later
 * overwrite single fields, such as a measured queue depth, before runKnobs or record reads them
 * out.
 */
#include "kimi-k3/runner/K3EffectiveKnobs.hpp"

#include "runners/documents/RawValueNames.hpp"

namespace corvane {

namespace {

// How the run record names the way the artifact's blobs were reached.
constexpr auto blobReferenceNames = rawValueNames<PublishedArtifactLayout::BlobReference>(
    {{PublishedArtifactLayout::BlobReference::absolutePath, "absolutePath"},
     {PublishedArtifactLayout::BlobReference::symlink, "symlink"},
     {PublishedArtifactLayout::BlobReference::artifactReference, "artifactReference"}});

}  // namespace

// Only an absent knob takes the default. An explicit 0 is kept, so deterministicReadAheadLayers =
// 0 stays off although the default is 1.
K3EffectiveKnobs::K3EffectiveKnobs(const RunKnobs& knobs)
    : expertReadAhead(knobs.expertReadAhead.value_or(K3KnobDefaults::expertReadAhead)),
      expertsPerDispatch(knobs.expertsPerDispatch.value_or(K3KnobDefaults::expertsPerDispatch)),
      queueDepth(knobs.queueDepth.value_or(K3KnobDefaults::queueDepth)),
      granularity(knobs.granularity.value_or(K3KnobDefaults::granularity)),
      mlxCacheLimitBytes(knobs.mlxCacheLimitBytes.value_or(K3KnobDefaults::mlxCacheLimitBytes)),
      logitChunkRows(knobs.logitChunkRows.value_or(K3KnobDefaults::logitChunkRows)),
      deterministicReadAheadLayers(
          knobs.deterministicReadAheadLayers.value_or(K3KnobDefaults::deterministicReadAheadLayers)),
      readAheadReserveBytes(knobs.readAheadReserveBytes.value_or(K3KnobDefaults::readAheadReserveBytes)) {}

// Each of the eight is set, even where it equals the default, so building K3EffectiveKnobs from
// the result gives an equal object.
RunKnobs K3EffectiveKnobs::runKnobs() const {
    RunKnobs knobs;
    knobs.expertReadAhead = expertReadAhead;
    knobs.expertsPerDispatch = expertsPerDispatch;
    knobs.queueDepth = queueDepth;
    knobs.granularity = granularity;
    knobs.mlxCacheLimitBytes = mlxCacheLimitBytes;
    knobs.logitChunkRows = logitChunkRows;
    knobs.deterministicReadAheadLayers = deterministicReadAheadLayers;
    knobs.readAheadReserveBytes = readAheadReserveBytes;
    return knobs;
}

// The blob reference is passed in because it belongs to the artifact and not to the knobs. A new
// knob has to be added here, in runKnobs and in the constructor.
std::map<std::string, std::string> K3EffectiveKnobs::record(
    PublishedArtifactLayout::BlobReference blobReference) const {
    return {
        {"expertReadAhead", std::to_string(expertReadAhead)},
        {"expertsPerDispatch", std::to_string(expertsPerDispatch)},
        {"queueDepth", std::to_string(queueDepth)},
        {"granularity", granularityName(granularity)},
        {"mlxCacheLimitBytes", std::to_string(mlxCacheLimitBytes)},
        {"logitChunkRows", std::to_string(logitChunkRows)},
        {"deterministicReadAheadLayers", std::to_string(deterministicReadAheadLayers)},
        {"readAheadReserveBytes", std::to_string(readAheadReserveBytes)},
        {"blobReference", std::string(blobReferenceNames.name(blobReference))},
    };
}

// A value other than perTile reads as "perExpert".
std::string granularityName(ExpertFetchGranularity granularity) {
    return granularity == ExpertFetchGranularity::perTile ? "perTile" : "perExpert";
}

}  // namespace corvane

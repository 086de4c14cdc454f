// What the memory dial needs of a verified DeepSeek V4.1 artifact, from its small documents alone
// ("index.json", the two configuration documents and each unit's "manifest.json", all read through
// the runtime authority; no weight is read): the byte census of its blocks, output head, embedding
// and whole routed-expert projections, the working-set floor below which no run is possible, and
// the read pipeline's arena. Also the floor of a priced V4.1 plan and the published V4.1 geometry.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "deepseek-v41/model-artifact/DeepSeekV41ReadArena.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryBudget.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductMemoryPlan.hpp"
#include "deepseek-v41/runner/DeepSeekV41ProductPolicy.hpp"
#include "runners/admission/VerifiedDocuments.hpp"
#include "runs/contract/RunContract.hpp"
#include "runs/memory/DeepSeekArtifactProfile.hpp"
#include "runs/memory/DeepSeekV4MemoryDial.hpp"
#include "runs/memory/GPUResidencyLimits.hpp"
#include "runs/memory/WorkingSetFloor.hpp"

namespace corvane::DeepSeekV41MemoryDialInputs {

// The memory-dial inputs of an artifact: the same record the DeepSeek V4 inputs give, so the dial
// and the pin planner treat both families alike.
using ArtifactProfile = DeepSeekV4MemoryDialInputs::ArtifactProfile;

struct BlockCensus {
    struct ExpertProjection {
        std::int64_t projection = 0;  // 0 gate, 1 down, 2 up
        std::int64_t experts = 0;
        std::int64_t membersPerTile = 1;
        std::int64_t packedBytes = 0;
        std::int64_t scaleBytes = 0;
        bool operator==(const ExpertProjection&) const = default;
    };
    std::uint64_t readBytesPerPass = 0;
    std::uint64_t pinnedResidentBytes = 0;
    std::uint64_t widestExpertSlotBytes = 0;
    std::uint64_t widestExpandedScaleGridBytes = 0;
    std::vector<ExpertProjection> expertProjections;
    // The dense tensors a pass reads (each at most one read).
    std::int64_t denseTensors = 0;
    // What a pass asks the read pipeline for: the read sum less the single-tensor containers'
    // headers, which no pass reads.
    std::uint64_t passReadBytes = 0;
    // The engram table's pages (every part's), their widest size and what holding them takes.
    std::uint64_t engramPages = 0;
    std::int64_t engramPageBytes = 0;
    std::uint64_t engramTableBytes = 0;
    bool operator==(const BlockCensus&) const = default;
};

// The fixed last term of every V4.1 floor's working reserve.
inline constexpr std::uint64_t workingReserveMarginBytes = 268'435'456;
// The cache allowance the floor plan is priced with.
inline constexpr std::uint64_t floorMLXCacheBytes = 536'870'912;
// Read limits of the documents.
inline constexpr std::uint64_t indexByteLimit = 8'388'608;
inline constexpr std::uint64_t manifestByteLimit = 8'388'608;
inline constexpr std::uint64_t configurationByteLimit = 1'048'576;
// The header every tile container starts with.
inline constexpr std::uint64_t tileContainerHeaderBytes = 16'384;

// A unit's "manifest.json" is decoded as the unit itself decodes it (v41::decodeUnitManifest), and
// must name `unit` and list a payload file. Refusals are DeepSeekV41Error artifact, naming the unit
// or the file.
BlockCensus blockCensus(std::string_view manifestBytes, const std::string& unit);
DeepSeekV4MemoryDial::Globals globals(std::string_view manifestBytes, const std::string& unit);

// The floor a plan implies under its policy; absent when the working reserve does not fit 64 bits.
std::optional<WorkingSetFloor> workingSetFloor(const DeepSeekV41ProductMemoryPlan& plan,
                                               const DeepSeekV41ProductMemoryBudget::Policy& policy);

// The whole-projection parts a projection offers, and what it reads a token: the part is left out
// when its packed slab exceeds the device's largest buffer. Throws RunError artifactNotReady when a
// slab is beyond 64 bits, DeepSeekV41Error artifact when the per-token bytes are.
struct ProjectionParts {
    std::vector<DeepSeekV4MemoryDial::RoutedExpertPart> parts;
    std::uint64_t expertBytesPerToken = 0;
};
void addProjection(ProjectionParts& into, const std::string& unit, std::int64_t block,
                   const BlockCensus::ExpertProjection& projection, std::int64_t expertsPerToken,
                   std::optional<std::uint64_t> maximumBufferBytes, std::int64_t pageSize);

// The published geometry: 40 blocks of three projections, 384 experts of 5,898,240 packed and
// 368,640 scale bytes, 6 experts a token.
ProjectionParts publishedRoutedExpertParts(std::optional<std::uint64_t> maximumBufferBytes);
// The published geometry's retained host memory: its scale-expansion scratch.
std::uint64_t publishedRetainedHostBytes(const DeepSeekV41ProductMemoryBudget::Policy& policy);

// What the artifact's documents state, before the dial validates the census: read through the
// runtime authority (absent: RunError artifactNotReady), the root revalidated after the last read.
struct ArtifactFigures {
    DeepSeekV41Config configuration;
    std::vector<std::uint64_t> layerReadBytes;
    std::vector<std::uint64_t> layerResidentBytes;
    DeepSeekV4MemoryDial::Globals globals;
    ProjectionParts experts;
    std::uint64_t widestExpertSlotBytes = 0;
    std::uint64_t widestExpandedScaleGridBytes = 0;
    // The read pipeline's terms, from the manifests (the expert reads at their worst place in a tile).
    DeepSeekV41ReadArena readArena;
};
ArtifactFigures readArtifactFigures(const ArtifactReference& reference, const GPUResidencyLimits::Probe& limits = {});
// The same figures of the documents `read` gives (no weight file is read, nothing revalidated).
ArtifactFigures documentFigures(const DocumentReader& read, const GPUResidencyLimits::Probe& limits = {});

// The profile of a verified artifact under a policy; its pool term is the read arena. `passTransient` prices the floor plan's pass
// (at the floor workload a pass fills the policy's envelope exactly, so it adds nothing);
// `limits` reads the device (GPUResidencyLimits::current when empty).
ArtifactProfile load(const ArtifactReference& reference, const DeepSeekV41ProductMemoryBudget::Policy& policy,
                     const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient,
                     const GPUResidencyLimits::Probe& limits = {});
ArtifactProfile load(const ArtifactReference& reference,
                     const DeepSeekV41ProductMemoryBudget::PassTransientTotal& passTransient);

}  // namespace corvane::DeepSeekV41MemoryDialInputs

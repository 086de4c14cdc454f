// The seeded tiny DeepSeek V4.1 artifact: a plan of every unit's tensors (made in memory from the
// seed, so a test can compare what it reads with the bytes written) and the writer of the whole
// published folder: index.json, the two configuration documents, a seeded tokenizer,
// generator.json, the global unit, one unit per backbone block and the draft unit. The unit
// preset is sized for tests; chat is larger; bench carries about 9.6 GB of routed experts (32 of
// 512 per token) over small dense tensors. A runnable artifact also carries what a run admits it by:
// a 40-hex source revision, a tokenizer cut to the model's ids with the chat controls at the
// configuration's beginning and end of sentence, a LICENSE beside it, and an index.json that pins the
// tokenizer and the configuration by size, SHA-256 and source.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "deepseek-v41/artifact/BlockTensorNames.hpp"
#include "deepseek-v41/engram/DeepSeekV41EngramConstants.hpp"

namespace corvane::v41generator {

enum class V41TinyPreset { unit, chat, bench };
// "unit", "chat" or "bench".
std::string_view text(V41TinyPreset preset);
std::optional<V41TinyPreset> v41TinyPresetFromText(std::string_view text);

struct V41TinyOptions {
    V41TinyPreset preset = V41TinyPreset::unit;
    std::uint64_t seed = 1;
    // Experts per tile of the routed-expert containers: 2 (expert pairs) or 1.
    std::int64_t membersPerTile = 2;
    // FP8 codes are drawn clear of the non-finite codes 0x7F and 0xFF unless this is set.
    bool allowNonFiniteCodes = false;
    // Writes the files and identities a run admits the artifact by (see above); off, the tokenizer
    // is the whole seeded vocabulary without controls and the revision is "seed-<seed>".
    bool runnable = false;
    // Block 4, after the candidate source (block 3), indexes by itself within the candidate mask the
    // source publishes, instead of reusing the source's selection; the index keeps 4 rows and the
    // mask two blocks of 4, so that on prompts past a dozen ids the mask narrows the choice.
    bool indexesAfterCandidateSource = false;
};

// The name of the license file of a runnable artifact, and its text.
inline constexpr const char* v41TinyLicenseFile = "LICENSE";
std::string v41TinyLicenseText(const V41TinyOptions& options);

// One plain tensor: its full name, element type and shape, and its little-endian bytes.
struct PlannedPlain {
    std::string name;
    DeepSeekV41PlainDType dtype = DeepSeekV41PlainDType::bfloat16;
    std::vector<std::int64_t> shape;
    std::vector<std::uint8_t> bytes;
};

// One block-FP8 matrix: E4M3 codes row-major and the compact E8M0 grid of 32 x 32 blocks.
struct PlannedMatrix {
    DeepSeekV41BlockMatrix matrix = DeepSeekV41BlockMatrix::attentionQueryDown;
    std::string name;
    std::int64_t rows = 0;
    std::int64_t cols = 0;
    std::vector<std::uint8_t> packed;
    std::vector<std::uint8_t> scales;
};

// One projection of every routed expert. Each expert's MXFP4 packed bytes and E8M0 scales are
// drawn from the projection's seed and the expert when asked for, so that a large preset is never
// held in memory whole.
struct PlannedExperts {
    DeepSeekV41ExpertProjection projection = DeepSeekV41ExpertProjection::gate;
    std::int64_t rowsPerMember = 0;
    std::int64_t cols = 0;
    std::uint64_t seed = 0;

    std::vector<std::uint8_t> packed(std::int64_t expert) const;
    std::vector<std::uint8_t> scales(std::int64_t expert) const;
};

// A block's engram table: every row's values and scales, split into parts.
struct PlannedEngram {
    std::string valueTensor;
    std::string scaleTensor;
    std::uint64_t tableRows = 0;
    std::int64_t rowValueBytes = 0;
    std::int64_t rowScaleBytes = 0;
    std::int64_t rowsPerPage = 0;
    std::int64_t partCount = 0;
    std::vector<std::uint8_t> values;
    std::vector<std::uint8_t> scales;
};

// The plain tensors of one payload file: a member table, or one standalone tensor.
struct PlannedBlob {
    std::string file;
    bool memberTable = false;
    std::vector<PlannedPlain> tensors;
};

struct PlannedUnit {
    std::string id;
    std::vector<std::int64_t> expertOrder;  // empty for the global unit
    std::vector<PlannedMatrix> matrices;
    std::vector<PlannedExperts> experts;
    std::optional<PlannedEngram> engram;
    std::vector<PlannedBlob> blobs;

    const PlannedPlain* plain(const std::string& name) const;
    const PlannedMatrix* matrix(DeepSeekV41BlockMatrix matrix) const;
    const PlannedExperts* projection(DeepSeekV41ExpertProjection projection) const;
};

// The Engram hash geometry of the tiny model: small constants (primes above 97, multipliers drawn
// from the seed) and the token map's class of every token id of the model's vocabulary. The
// configuration's Engram row counts and class count are these constants'.
struct V41TinyEngram {
    DeepSeekV41EngramConstants constants;
    std::vector<std::int32_t> classes;  // one class per token id below vocab_size
    std::int64_t classCount = 0;
};

struct V41TinyPlan {
    V41TinyOptions options;
    V41TinyEngram engram;
    std::string sourceRepository;
    std::string sourceRevision;
    nlohmann::json inference;
    nlohmann::json config;
    std::string tokenizer;
    std::vector<PlannedUnit> units;  // global00, layers00.., mtp00..

    const PlannedUnit& unit(const std::string& id) const;
};

// The plan of the options: every tensor's bytes, from the seed alone.
V41TinyPlan planV41TinyArtifact(const V41TinyOptions& options);

// Writes the whole artifact into `folder` (created when missing); returns generator.json's record.
nlohmann::json writeV41TinyArtifact(const V41TinyPlan& plan, const std::filesystem::path& folder);

// Writes one unit's folder ("<folder>/<unit>": payload files and manifest); returns its index entry.
nlohmann::json writeV41TinyUnit(const V41TinyPlan& plan, const std::string& unit, const std::filesystem::path& folder);

// The named faults, each a change of one file of a good artifact folder (written by the writer
// above) that opening or reading the artifact must refuse.
enum class V41ArtifactFault {
    flippedTileByte,           // one byte inside tile 0 of layers00's attn.wq_a container
    grownFile,                 // layers00's ffn_norm.weight.bin one byte longer
    cutFile,                   // layers00's ffn_norm.weight.bin one byte shorter
    headerManifestMismatch,    // layers00's manifest gives attn.wq_a's container another "cols"
    badExpertOrder,            // layers00's expert_order repeats expert 0
    gappedMembers,             // layers00's member table: the second member starts 2 bytes late
    upperCaseSHA256,           // layers00's member blob digest in upper case
    misnamedUnit,              // layers01's manifest says "layers02"
    indexGap,                  // index.json without layers01
    disagreeingConfiguration,  // both configuration documents with a wider expert intermediate size
};
inline constexpr V41ArtifactFault allV41ArtifactFaults[] = {
    V41ArtifactFault::flippedTileByte,         V41ArtifactFault::grownFile,      V41ArtifactFault::cutFile,
    V41ArtifactFault::headerManifestMismatch,  V41ArtifactFault::badExpertOrder, V41ArtifactFault::gappedMembers,
    V41ArtifactFault::upperCaseSHA256,         V41ArtifactFault::misnamedUnit,   V41ArtifactFault::indexGap,
    V41ArtifactFault::disagreeingConfiguration};
std::string_view text(V41ArtifactFault fault);
void applyV41ArtifactFault(const std::filesystem::path& folder, V41ArtifactFault fault);
// The files a fault changes, relative to the folder (for a copy that links every other file).
std::vector<std::string> filesChangedBy(V41ArtifactFault fault);

}  // namespace corvane::v41generator

/*
 * Admits the global unit from its manifest and sizes its tables, throwing a DeepSeekV4Error at the
 * first rule that fails. In open, the manifest's name and source are checked first; then each file
 * passes through admitFile, which feeds its tensors to one shared Admission that collects the
 * records. The required tensors are looked up in those records once all files are in, and the
 * unit's fields are filled last. manifestCensus works from the manifest bytes alone, so table
 * sizes can be had without opening a unit, and open calls it for the unit's own census.
 */
#include "deepseek-v4/artifacts/DeepSeekV4GlobalArtifact.hpp"

#include <cmath>
#include <filesystem>
#include <limits>
#include <map>
#include <set>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "model-weights/units/BlobTensors.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "model-weights/units/UnitSource.hpp"
#include "platform/paths/SafePathComponent.hpp"
#include "storage/sequence_state/SequenceStateFileIO.hpp"

namespace corvane {

namespace {

using Record = DeepSeekV4GlobalArtifact::Record;
// Limits are tested by dividing or subtracting from this value, since an unsigned sum or product
// that is too large wraps silently.
constexpr std::uint64_t largest = std::numeric_limits<std::uint64_t>::max();

[[noreturn]] void refuseGlobalArtifact(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

// The global unit's manifest.json.
using Document = UnitManifest;

Document decodeDocumentGlobalArtifact(std::string_view bytes, const std::string& prefix) {
    try {
        return Document::decode(bytes);
    } catch (const std::exception& error) {
        refuseGlobalArtifact(prefix + "manifest.json could not be decoded: " + error.what());
    }
}

// Tells whether the product fits in 64 bits by dividing before each multiplication. For {2^32,
// 2^31, 2} the product is 2^63 when the last factor comes, which is above largest / 2 = 2^63 - 1,
// so the answer is false. A zero factor skips the division and makes the product 0.
bool fitsProduct(std::initializer_list<std::uint64_t> factors) {
    std::uint64_t product = 1;
    for (const std::uint64_t f : factors) {
        if (f != 0 && product > largest / f) {
            return false;
        }
        product *= f;
    }
    return true;
}

// Gathers the tensors of the whole unit. One instance must serve all files, or a tensor name
// repeated in a second file would go unnoticed.
struct Admission {
    std::set<std::string> tensorNames;
    std::map<std::string, Record> records;

    void admitTensor(const BlobTensor& tensor, const std::string& path, std::uint64_t fileBytes) {
        const std::string& name = tensor.tensor;
        // The insert comes last so that an empty name, or one with a NUL inside, is refused before
        // it enters the set.
        if (name.empty() || name.find('\0') != std::string::npos || !tensorNames.insert(name).second) {
            refuseGlobalArtifact("global tensor '" + name + "' is empty or appears more than once");
        }
        PlainTensorAdmission admitted = admitPlainTensor(tensor, path, fileBytes, {});
        if (admitted.fault == PlainTensorFault::dtype || admitted.fault == PlainTensorFault::shape) {
            refuseGlobalArtifact(name + " has unsupported dtype or invalid shape");
        }
        if (admitted.fault == PlainTensorFault::overflow) refuseGlobalArtifact(name + " shape overflows UInt64");
        // Dtype, shape and overflow faults are dealt with above, so whatever fault is left is
        // reported as a length mismatch.
        if (admitted.fault) {
            refuseGlobalArtifact(name + " byte length does not match " + std::string(rawValue(admitted.record.dtype)) +
                                 shapeText(tensor.shape));
        }
        records[name] = std::move(admitted.record);
    }
};

// A refusal can arrive in two ways: as text returned by admitBlobFile, or thrown from admitTensor
// inside the callback.
void admitFile(Admission& admission, const UnitManifestFile& file, const std::string& path,
               const ModelFileAccess& access) {
    const BlobTensorRules rules{.noTensorText = "has neither members nor standalone tensor metadata"};
    if (const auto refusal = admitBlobFile(access, path, file, rules, [&](const BlobTensor& tensor) {
            admission.admitTensor(tensor, path, file.bytes);
        })) {
        refuseGlobalArtifact(*refusal);
    }
}

// Dtype and shape must match exactly; a tensor of the right name in another dtype is reported as
// if it were absent, with the expected form in the message.
void requireTensor(const std::map<std::string, Record>& records, const std::string& tensor, PlainDType dtype,
                   const std::vector<std::int64_t>& shape) {
    const auto found = records.find(tensor);
    if (found == records.end() || found->second.dtype != dtype || found->second.shape != shape) {
        refuseGlobalArtifact("global manifest has no required " + std::string(rawValue(dtype)) + shapeText(shape) +
                             " tensor '" + tensor + "'");
    }
}

}  // namespace

DeepSeekV4GlobalArtifact::Geometry DeepSeekV4GlobalArtifact::Geometry::make(
    std::int64_t hiddenSize, std::int64_t vocabularySize, std::int64_t hyperConnectionMultiplicity,
    std::int64_t maximumHeadRowsPerRead, float rmsNormEpsilon, float hyperConnectionEpsilon) {
    // NaN and infinity both fail isfinite, so neither can get through as an epsilon.
    const auto positiveFinite = [](float value) { return std::isfinite(value) && value > 0; };
    if (hiddenSize < 1 || vocabularySize < 1 || hyperConnectionMultiplicity < 1 || maximumHeadRowsPerRead < 1 ||
        maximumHeadRowsPerRead > vocabularySize || !positiveFinite(rmsNormEpsilon) ||
        !positiveFinite(hyperConnectionEpsilon)) {
        refuseGlobalArtifact("global geometry and read window must be finite and positive");
    }
    // The casts come after the sign checks, since a negative size would turn into a huge unsigned
    // one.
    const auto h = static_cast<std::uint64_t>(hiddenSize);
    const auto v = static_cast<std::uint64_t>(vocabularySize);
    const auto m = static_cast<std::uint64_t>(hyperConnectionMultiplicity);
    // These are the byte sizes of the largest tensors: a BF16 table of v by h at 2 bytes a value,
    // and hc_head_fn of m by m * h at 4 bytes a value.
    if (!fitsProduct({v, h, 2}) || !fitsProduct({m, m, h, 4})) {
        refuseGlobalArtifact("global tensor geometry overflows UInt64");
    }
    return Geometry{.hiddenSize = hiddenSize,
                    .vocabularySize = vocabularySize,
                    .hyperConnectionMultiplicity = hyperConnectionMultiplicity,
                    .rmsNormEpsilon = rmsNormEpsilon,
                    .hyperConnectionEpsilon = hyperConnectionEpsilon,
                    .maximumHeadRowsPerRead = maximumHeadRowsPerRead};
}

DeepSeekV4GlobalArtifact::Geometry DeepSeekV4GlobalArtifact::Geometry::fromConfig(const DeepSeekV4Config& config,
                                                                                  std::int64_t maximumHeadRowsPerRead) {
    // The row window goes before the epsilons. Numbers convert to each other silently, so swapped
    // arguments would still compile.
    return make(config.hiddenSize, config.vocabularySize, config.hyperConnectionMultiplicity, maximumHeadRowsPerRead,
                config.rmsNormEpsilon, config.hyperConnectionEpsilon);
}

std::shared_ptr<DeepSeekV4GlobalArtifact> DeepSeekV4GlobalArtifact::open(std::string_view manifestBytes,
                                                                         const std::string& unitID,
                                                                         const Geometry& geometry,
                                                                         OpenOptions options) {
    std::shared_ptr<DeepSeekV4GlobalArtifact> unit(new DeepSeekV4GlobalArtifact());
    const Document document = decodeDocumentGlobalArtifact(manifestBytes, "global ");
    // The id is pinned to "global00" here, whereas manifestCensus accepts any id that is a plain
    // path component and matches the manifest.
    if (!isSafePathComponent(unitID) || unitID != "global00" || document.unit != unitID) {
        refuseGlobalArtifact("global manifest unit '" + document.unit + "' does not name rooted unit '" + unitID + "'");
    }
    if (document.sourceRepository.empty() || document.sourceRevision.empty()) {
        refuseGlobalArtifact("global source repository and revision must be non-empty");
    }
    // The source is compared with the index when the caller supplies one; an absent value skips
    // the comparison.
    if (options.indexSourceRepository && *options.indexSourceRepository != document.sourceRepository) {
        refuseGlobalArtifact("global source repository does not match the artifact index");
    }
    if (options.indexSourceRevision && *options.indexSourceRevision != document.sourceRevision) {
        refuseGlobalArtifact("global source revision does not match the artifact index");
    }
    if (document.files.empty()) {
        refuseGlobalArtifact("global manifest contains no payload files");
    }
    Admission admission;
    std::set<std::string> names;
    std::uint64_t total = 0;
    for (const UnitManifestFile& file : document.files) {
        if (!isSafePathComponent(file.name) || !names.insert(file.name).second) {
            refuseGlobalArtifact("global manifest contains an unsafe or repeated file name '" + file.name + "'");
        }
        if (file.kind != "blob" || file.bytes == 0 || !file.sha256 || !isCanonicalSHA256(*file.sha256)) {
            refuseGlobalArtifact(file.name + " is not a non-empty blob with canonical SHA-256");
        }
        // Written as a subtraction because total + file.bytes could wrap. total never passes
        // largest, so largest - total cannot go below zero.
        if (file.bytes > largest - total) {
            refuseGlobalArtifact("global manifest payload byte total exceeds UInt64.max");
        }
        total += file.bytes;
        const std::string path = options.unitFolder ? (std::filesystem::path(*options.unitFolder) / file.name).string()
                                                    : unitID + "/" + file.name;
        // Tensors are admitted file by file, and whether the required ones are all present is
        // decided after the loop, so the order of files in the manifest does not matter.
        admitFile(admission, file, path, options.fileAccess);
    }
    const std::int64_t h = geometry.hiddenSize;
    const std::int64_t v = geometry.vocabularySize;
    const std::int64_t m = geometry.hyperConnectionMultiplicity;
    // m * h is computed below as a signed product for the shape of hc_head_fn, and signed overflow
    // is undefined, so the bound is tested by division first.
    if (h > std::numeric_limits<std::int64_t>::max() / m) {
        refuseGlobalArtifact("hyper-head width overflows Int");
    }
    // Tensors beyond these are not refused; they stay in the records under their own names.
    requireTensor(admission.records, "embed.weight", PlainDType::bfloat16, {v, h});
    requireTensor(admission.records, "head.weight", PlainDType::bfloat16, {v, h});
    requireTensor(admission.records, "hc_head_base", PlainDType::float32, {m});
    requireTensor(admission.records, "hc_head_fn", PlainDType::float32, {m, m * h});
    requireTensor(admission.records, "hc_head_scale", PlainDType::float32, {1});
    requireTensor(admission.records, "norm.weight", PlainDType::bfloat16, {h});
    unit->admitManifest(document, total);
    // Decodes the same bytes a second time, which keeps the census of an opened unit equal to what
    // manifestCensus gives for the manifest alone.
    unit->census_ = manifestCensus(manifestBytes, unitID);
    unit->geometry_ = geometry;
    // The access is moved out of options after the loop, which still needs it to read each file.
    unit->fileAccess_ = std::move(options.fileAccess);
    unit->phaseAccounting_ = std::move(options.phaseAccounting);
    unit->diagnostics_ = options.diagnostics;
    unit->reads_ = std::move(options.reads);
    unit->records_ = std::move(admission.records);
    return unit;
}

DeepSeekV4GlobalArtifact::ManifestCensus DeepSeekV4GlobalArtifact::manifestCensus(std::string_view manifestBytes,
                                                                                  const std::string& unitID) {
    const Document document = decodeDocumentGlobalArtifact(manifestBytes, "");
    if (!isSafePathComponent(unitID) || document.unit != unitID) {
        refuseGlobalArtifact("manifest unit '" + document.unit + "' does not name rooted unit '" + unitID + "'");
    }
    // Row bytes are kept beside the total so that a window of rows can be priced without the
    // shape.
    struct Table {
        std::uint64_t bytes = 0;
        std::uint64_t rowBytes = 0;
    };
    // Empty until the table is met in the manifest, which is how a missing table is noticed after
    // the loop.
    std::optional<Table> head;
    std::optional<Table> embedding;
    std::map<std::string, std::uint64_t> parameters;
    // Called once per declared tensor. Head parameters just have their bytes noted, both tables
    // are also checked against their shape, and other tensors are passed over.
    const auto consider = [&](const std::string& tensor, const std::string& dtype,
                              const std::vector<std::int64_t>& shape, std::uint64_t bytes) {
        for (const char* name : headParameterTensors) {
            if (tensor == name) parameters[tensor] = bytes;
        }
        if (tensor != "head.weight" && tensor != "embed.weight") {
            return;
        }
        if (dtype != "BF16" || shape.size() != 2 || shape[0] < 1 || shape[1] < 1) {
            refuseGlobalArtifact(tensor + " is not a row-addressable BF16 table");
        }
        const auto rows = static_cast<std::uint64_t>(shape[0]);
        const auto columns = static_cast<std::uint64_t>(shape[1]);
        // Each test guards the next: columns * 2 cannot wrap once the first passes, and rows *
        // columns * 2 cannot once the second does. A table of shape {100, 8} has rows of 16 bytes
        // and must be 1600 bytes long.
        if (columns > largest / 2 || rows > largest / (columns * 2) || rows * columns * 2 != bytes) {
            refuseGlobalArtifact(tensor + " byte length does not match its declared shape");
        }
        (tensor == "head.weight" ? head : embedding) = Table{.bytes = bytes, .rowBytes = columns * 2};
    };
    for (const UnitManifestFile& file : document.files) {
        // A file with members is priced member by member. Without members the file is itself one
        // tensor, so its whole length counts as the tensor's bytes.
        if (file.members) {
            for (const UnitManifestMember& member : *file.members) {
                consider(member.sourceTensor, member.dtype, member.shape, member.bytes);
            }
        } else if (file.sourceTensor && file.dtype && file.shape) {
            consider(*file.sourceTensor, *file.dtype, *file.shape, file.bytes);
        }
    }
    if (!head || !embedding) {
        refuseGlobalArtifact(unitID + " does not declare both global tables");
    }
    std::vector<std::uint64_t> parameterBytes;
    // Walks headParameterTensors and not the map, whose sorted order would put hc_head_base before
    // hc_head_fn. An undeclared tensor is left out, so the list can be shorter than the array and
    // an index alone does not identify a tensor.
    for (const char* name : headParameterTensors) {
        if (const auto found = parameters.find(name); found != parameters.end())
            parameterBytes.push_back(found->second);
    }
    return ManifestCensus{.headTableBytes = head->bytes,
                          .headRowBytes = head->rowBytes,
                          .embeddingTableBytes = embedding->bytes,
                          .embeddingRowBytes = embedding->rowBytes,
                          .headParameterTensorBytes = std::move(parameterBytes)};
}

}  // namespace corvane

/*
 * Turns a layer unit's manifest into an admitted unit and prices the same bytes without opening a
 * payload file. Opening checks identity, source and digest policy first, then walks the payload
 * files while a LayerAdmission gathers matrix and plain records, and fills the unit only once the
 * walk has passed. The census repeats the decoding and identity check, so it also works on its
 * own, before any unit exists. An admitted unit can then be compared with the shapes a layer kind
 * requires, and contracts that passed are remembered under a lock. Refusals made here throw
 * DeepSeekV4Error's Artifact case.
 */
#include "deepseek-v4/artifacts/DeepSeekV4LayerArtifact.hpp"

#include <filesystem>
#include <limits>
#include <set>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "model-weights/reads/LandedArrays.hpp"
#include "model-weights/units/BlobTensors.hpp"
#include "model-weights/units/TileContainerEntry.hpp"
#include "model-weights/units/UnitManifest.hpp"
#include "model-weights/units/UnitNumber.hpp"
#include "model-weights/units/UnitPayloadFiles.hpp"
#include "model-weights/units/UnitSource.hpp"
#include "platform/paths/SafePathComponent.hpp"

namespace corvane {

namespace {

using Layout = QuantizedTileContainer::Layout;

// Doubles as the "too large to count" value: once a sum reaches it, further saturatingAdd calls
// leave it there instead of wrapping to a small figure.
constexpr std::uint64_t saturated = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t containerHeaderBytes = static_cast<std::uint64_t>(QuantizedTileContainer::headerLength);

[[noreturn]] void refuseLayerArtifact(std::string message) {
    throw DeepSeekV4Error(DeepSeekV4Error::Artifact{std::move(message)});
}

// The test subtracts rather than adds, so it cannot overflow itself: with a = saturated - 1 and b
// = 2, 2 > 1 holds and the result is saturated.
std::uint64_t saturatingAdd(std::uint64_t a, std::uint64_t b) { return b > saturated - a ? saturated : a + b; }

// Rethrows decoder exceptions as artifact refusals, so callers of open and of the census meet one
// error type for a malformed manifest.
UnitManifest decodeManifestLayerArtifact(std::string_view bytes) {
    try {
        return UnitManifest::decode(bytes);
    } catch (const std::exception& error) {
        refuseLayerArtifact(std::string("manifest.json could not be decoded: ") + error.what());
    }
}

// Shared by open and manifestCensus, so both derive the layer number under the same rule. The id
// must be a single path component because open joins it into file paths, must equal the unit named
// inside the manifest, and must parse as a layer id.
std::int64_t admitUnitID(const UnitManifest& manifest, const std::string& unitID) {
    const auto layer = DeepSeekV4LayerArtifact::layerIndex(unitID);
    if (!isSafePathComponent(unitID) || manifest.unit != unitID || !layer) {
        refuseLayerArtifact("manifest unit '" + manifest.unit + "' does not name rooted unit '" + unitID + "'");
    }
    return *layer;
}

// Matrix rows x (cols / 32): the expanded scales of a loaded matrix; negative sizes count as 0.
std::uint64_t expandedScaleBytes(std::int64_t rows, std::int64_t cols) {
    // Returning for cols below 32 also keeps c at 1 or more, which the division in the overflow
    // test needs. A partial group of columns is dropped: 256 rows by 100 columns gives 256 x 3 =
    // 768 bytes.
    if (rows <= 0 || cols < 32) {
        return 0;
    }
    const auto r = static_cast<std::uint64_t>(rows);
    const auto c = static_cast<std::uint64_t>(cols / 32);
    return r > saturated / c ? saturated : r * c;
}

// The state one open builds up before the unit is published.
struct LayerAdmission {
    std::string prefix;
    // Names from tile containers and blobs go into this one set, so a tensor stored once as a
    // matrix and again as a plain array is refused as a duplicate.
    std::set<std::string> tensorNames;
    std::map<std::string, DeepSeekV4LayerArtifact::MatrixRecord> matrices;
    std::map<std::string, DeepSeekV4LayerArtifact::PlainRecord> plain;

    void admitTensorName(const std::string& name) {
        // The insert comes last in the chain, so a name is recorded only after the other tests
        // pass. The prefix ends in a dot, which keeps "layers.12.x" out of layer 1.
        if (!name.starts_with(prefix) || name.find('\0') != std::string::npos || !tensorNames.insert(name).second) {
            refuseLayerArtifact("tensor '" + name + "' is outside this layer or appears more than once");
        }
    }

    // Runs once per tensor that admitBlobFile hands over. I64 is let through here because token
    // tables are stored as plain tensors. The unguarded read of entry.sha256 leans on admitBlob
    // asking for BlobDigest::required, and tensors sharing a blob each keep that blob's digest.
    void admitPlain(const BlobTensor& tensor, const std::string& path, const UnitManifestFile& entry) {
        admitTensorName(tensor.tensor);
        PlainTensorAdmission admitted = admitPlainTensor(tensor, path, entry.bytes, {.int64Admitted = true});
        if (admitted.refusal) refuseLayerArtifact(*admitted.refusal);
        plain[tensor.tensor] = DeepSeekV4LayerArtifact::PlainRecord{std::move(admitted.record), *entry.sha256};
    }

    void admitTileContainer(const UnitManifestFile& entry, const std::string& path, const ModelFileAccess& access) {
        PayloadTileContainer container = readManifestTileContainer(access, path, entry);
        if (container.refusal) refuseLayerArtifact(*container.refusal);
        Layout layout = std::move(container.layout);
        // A block_rows missing from the manifest is not compared; when present it must equal the
        // value in the container's own header.
        if (entry.blockRows && *entry.blockRows != layout.geometry.scaleBlockRows) {
            refuseLayerArtifact(entry.name + " block_rows disagrees with its container header");
        }
        // A container naming no source tensor has had its header checked but leaves no record in
        // matrices. The census counts such entries as expert tiles.
        if (!entry.sourceTensor) {
            return;
        }
        admitTensorName(*entry.sourceTensor);
        if (const auto refusal = singleBlockFP8MatrixRefusal(layout, entry, 128)) refuseLayerArtifact(*refusal);
        matrices[*entry.sourceTensor] = DeepSeekV4LayerArtifact::MatrixRecord{
            .tensor = *entry.sourceTensor, .reference = path, .bytes = entry.bytes, .layout = std::move(layout)};
    }

    void admitBlob(const UnitManifestFile& entry, const std::string& path, const ModelFileAccess& access) {
        // A refusal inside admitPlain leaves as an exception through admitBlobFile, while the
        // blob's own refusals come back as a value and are thrown here.
        if (const auto refusal = admitBlobFile(access, path, entry, {.digest = BlobDigest::required},
                                               [&](const BlobTensor& tensor) { admitPlain(tensor, path, entry); })) {
            refuseLayerArtifact(*refusal);
        }
    }
};

// Applies only when the policy trusts an authority held from an earlier verification; under
// another policy it returns at once. The authority must cover exactly this manifest's repository
// and revision, since a difference in either means other bytes were verified.
void checkHeldAuthority(const TileDigestPolicy& policy, const ModelFileAccess& access, const UnitManifest& manifest) {
    const auto* held = std::get_if<TileDigestPolicy::TrustHeldAuthority>(&policy.policyCase());
    if (held == nullptr) {
        return;
    }
    const HeldVerificationAuthority& authority = held->authority;
    if (access.identityAssurance != ModelFileAccess::IdentityAssurance::rootedDescriptorIdentity) {
        refuseLayerArtifact(
            "held verification authority requires a rooted file access that rechecks descriptor identity on every "
            "open");
    }
    if (authority.verifiedFileCount <= 0 || authority.verifiedBytes == 0) {
        refuseLayerArtifact("held verification authority states no verified files or bytes");
    }
    if (authority.sourceRepository != manifest.sourceRepository ||
        authority.sourceRevision != manifest.sourceRevision) {
        refuseLayerArtifact("held verification authority covers " + authority.sourceRepository + "@" +
                            authority.sourceRevision + ", not " + manifest.sourceRepository + "@" +
                            manifest.sourceRevision);
    }
}

}  // namespace

std::optional<std::int64_t> DeepSeekV4LayerArtifact::layerIndex(std::string_view unitID) {
    return unitNumber(unitID, "layers");
}

std::shared_ptr<DeepSeekV4LayerArtifact> DeepSeekV4LayerArtifact::open(std::string_view manifestBytes,
                                                                       const std::string& unitID, OpenOptions options) {
    // The constructor is private, so make_shared could not reach it. The policy is copied, not
    // moved, because checkHeldAuthority still reads it from options below.
    std::shared_ptr<DeepSeekV4LayerArtifact> unit(new DeepSeekV4LayerArtifact(options.tileDigestPolicy));
    const UnitManifest manifest = decodeManifestLayerArtifact(manifestBytes);
    const std::int64_t layer = admitUnitID(manifest, unitID);
    if (const auto refusal = unitSourceRefusal(manifest.sourceRepository, manifest.sourceRevision,
                                               options.indexSourceRepository, options.indexSourceRevision)) {
        refuseLayerArtifact(*refusal);
    }
    if (manifest.files.empty()) {
        refuseLayerArtifact("manifest contains no payload files");
    }
    checkHeldAuthority(options.tileDigestPolicy, options.fileAccess, manifest);

    LayerAdmission admission;
    // Built from the parsed number rather than the unit id, since tensor names put a dot after
    // "layers": layer 7 admits names starting with "layers.7.".
    admission.prefix = "layers." + std::to_string(layer) + ".";
    // Each entry is dispatched by its kind string to one of the two handlers. They capture
    // admission and options by reference, so options.fileAccess must not be moved away until the
    // walk is over.
    const UnitPayloadWalk payload = admitUnitPayloadFiles(
        manifest.files,
        [&](const std::string& name) {
            return options.unitFolder ? (std::filesystem::path(*options.unitFolder) / name).string()
                                      : unitID + "/" + name;
        },
        {{"tile-container",
          [&](const UnitManifestFile& entry, const std::string& path) {
              admission.admitTileContainer(entry, path, options.fileAccess);
          }},
         {"blob", [&](const UnitManifestFile& entry, const std::string& path) {
              admission.admitBlob(entry, path, options.fileAccess);
          }}});
    if (payload.refusal) refuseLayerArtifact(*payload.refusal);
    // Unnamed expert containers count for neither side, so a unit made only of them is refused
    // here.
    if (admission.matrices.empty() || admission.plain.empty()) {
        refuseLayerArtifact("a model layer must contain both non-expert FP8 matrices and plain tensors");
    }
    unit->admitManifest(manifest, payload.totalBytes);
    // Decodes the manifest a second time and may still refuse; the unit has not been returned yet,
    // so a throw here simply drops it.
    unit->census_ = manifestCensus(manifestBytes, unitID);
    unit->layer_ = layer;
    unit->fileAccess_ = std::move(options.fileAccess);
    unit->phaseAccounting_ = std::move(options.phaseAccounting);
    unit->diagnostics_ = options.diagnostics;
    unit->reads_ = std::move(options.reads);
    unit->matrices_ = std::move(admission.matrices);
    unit->plain_ = std::move(admission.plain);
    return unit;
}

// Sorts each entry by what reads it. Named tiles and non-I64 tensors feed the per-pass and pinned
// figures, unnamed tiles feed the expert figures, and I64 blobs feed only the widest table.
DeepSeekV4LayerArtifact::ManifestCensus DeepSeekV4LayerArtifact::manifestCensus(std::string_view manifestBytes,
                                                                                const std::string& unitID) {
    const UnitManifest manifest = decodeManifestLayerArtifact(manifestBytes);
    ManifestCensus census;
    census.layer = admitUnitID(manifest, unitID);
    for (const UnitManifestFile& entry : manifest.files) {
        if (entry.kind == "tile-container") {
            // These tests guard the next statement: a count below 1 would divide by zero, and a
            // size below the header length would wrap the unsigned subtraction.
            if (!entry.count || *entry.count < 1 || entry.bytes <= containerHeaderBytes) {
                refuseLayerArtifact(entry.name + " declares no tile count or no payload beyond its header");
            }
            // Bytes per tile after the header, rounded down: 4000 payload bytes over 4 tiles give
            // a stride of 1000.
            const std::uint64_t stride =
                (entry.bytes - containerHeaderBytes) / static_cast<std::uint64_t>(*entry.count);
            if (entry.sourceTensor && !entry.sourceTensor->empty()) {
                if (!entry.rows || !entry.cols) {
                    refuseLayerArtifact(entry.name + " names a source tensor without a declared geometry");
                }
                census.deterministicReadBytesPerPass = saturatingAdd(census.deterministicReadBytesPerPass, stride);
                census.passReadLengths.push_back(stride);
                // A pinned matrix costs its tile plus its expanded scales: a 1000-byte stride for
                // a 64 x 64 matrix adds 1000 + 64 x 2 = 1128.
                census.pinnedResidentBytes = saturatingAdd(
                    census.pinnedResidentBytes, saturatingAdd(stride, expandedScaleBytes(*entry.rows, *entry.cols)));
            } else {
                // The widest stride is a maximum and the per-expert figure a sum: containers with
                // strides 100, 100 and 120 give 120 and 320.
                census.widestExpertTileStrideBytes = std::max(census.widestExpertTileStrideBytes, stride);
                census.expertReadBytesPerExpert = saturatingAdd(census.expertReadBytesPerExpert, stride);
            }
        } else if (entry.kind == "blob") {
            // A pass reads a blob holding any tensor but a table whole; a table's blob is read whole.
            bool passReads = false;
            bool holdsTable = false;
            if (entry.members) {
                // A mixed blob counts on both sides. With a 600-byte BF16 member and a 200-byte
                // I64 member in an 800-byte file, the per-pass and pinned sums grow by 600, while
                // the read length and the table candidate are both 800.
                for (const auto& member : *entry.members) {
                    if (member.dtype != "I64") {
                        passReads = true;
                        census.deterministicReadBytesPerPass =
                            saturatingAdd(census.deterministicReadBytesPerPass, member.bytes);
                        census.pinnedResidentBytes = saturatingAdd(census.pinnedResidentBytes, member.bytes);
                    } else {
                        holdsTable = true;
                    }
                }
            } else if (entry.dtype != "I64") {
                passReads = true;
                census.deterministicReadBytesPerPass = saturatingAdd(census.deterministicReadBytesPerPass, entry.bytes);
                census.pinnedResidentBytes = saturatingAdd(census.pinnedResidentBytes, entry.bytes);
            } else {
                holdsTable = true;
            }
            if (passReads) census.passReadLengths.push_back(entry.bytes);
            if (holdsTable) census.widestTableBytes = std::max(census.widestTableBytes, entry.bytes);
        } else {
            refuseLayerArtifact(entry.name + " uses unsupported payload kind '" + entry.kind + "'");
        }
    }
    // A zero sum means the manifest holds only expert tiles, I64 tables or empty tensors, which
    // leaves a pass nothing to read.
    if (manifest.files.empty() || census.deterministicReadBytesPerPass == 0) {
        refuseLayerArtifact(unitID + " declares no deterministic bytes for a pass to read");
    }
    return census;
}

void DeepSeekV4LayerArtifact::executableContract(
    const std::map<std::string, std::vector<std::int64_t>>& requiredMatrices,
    const std::map<std::string, PlainTensorExpectation>& requiredPlain) const {
    if (requiredMatrices.empty() || requiredPlain.empty()) {
        refuseLayerArtifact("an executable layer contract must name matrices and plain tensors");
    }
    for (const auto& [name, expected] : requiredMatrices) {
        const auto found = matrices_.find(name);
        // A malformed expected shape and a missing tensor share one message. The end() test must
        // precede the use of found->second below.
        if (expected.size() != 2 || expected[0] <= 0 || expected[1] <= 0 || found == matrices_.end()) {
            refuseLayerArtifact("manifest has no required FP8 tensor '" + name + "'");
        }
        const TileGeometry& g = found->second.layout.geometry;
        const std::vector<std::int64_t> actual{g.rows, g.cols};
        if (actual != expected) {
            refuseLayerArtifact(name + " is " + shapeText(actual) + ", expected " + shapeText(expected));
        }
    }
    for (const auto& [name, expected] : requiredPlain) {
        // A required plain tensor needs at least one dimension, each 1 or more, so an expectation
        // left with its default empty shape is refused.
        bool validShape = !expected.shape.empty();
        for (const std::int64_t dimension : expected.shape) {
            validShape = validShape && dimension >= 1;
        }
        const auto found = plain_.find(name);
        if (!validShape || found == plain_.end()) {
            refuseLayerArtifact("manifest has no required plain tensor '" + name + "'");
        }
        if (const auto mismatch = plainTensorMismatch(name, found->second, expected.dtype, expected.shape)) {
            refuseLayerArtifact(*mismatch);
        }
    }
}

bool DeepSeekV4LayerArtifact::hasAdmittedContract(const std::string& key) const {
    const std::lock_guard lock(staticStateLock_);
    return admittedContracts_.contains(key);
}

bool DeepSeekV4LayerArtifact::admitContract(const std::string& key, std::vector<std::shared_ptr<const void>> objects,
                                            const std::function<void()>& check) {
    // The lock is released between this lookup and the insertion, so two threads with the same new
    // key can both run check and both return true. Checks must therefore tolerate being run twice.
    if (hasAdmittedContract(key)) return false;
    if (check) check();
    const std::lock_guard lock(staticStateLock_);
    // emplace leaves an existing entry alone, so the objects kept alive are those of the first
    // thread to insert.
    admittedContracts_.emplace(key, std::move(objects));
    return true;
}

}  // namespace corvane

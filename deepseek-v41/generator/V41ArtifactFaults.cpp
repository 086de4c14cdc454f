// The named faults: each changes one file of a good generated artifact in a way that opening or
// reading it must refuse.
#include <fstream>
#include <stdexcept>

#include "deepseek-v41/generator/V41TinyArtifact.hpp"
#include "platform/files/AtomicWrite.hpp"
#include "platform/files/WholeFile.hpp"
#include "platform/json/BoundedJSONParse.hpp"

namespace corvane::v41generator {

namespace {

using json = nlohmann::json;

// Damages a generated artifact folder on purpose, one named fault at a time, by reading the target
// whole into memory, changing it and writing it back atomically. Payload files are changed as raw
// bytes, manifests and configuration as parsed JSON. Nothing here recomputes a digest, size or
// record that covers the changed file, so the damage stands against what the rest of the folder
// states. The folder must start out good, and filesChangedBy must name the same paths that
// applyV41ArtifactFault writes.
constexpr FileReadCap generatedFileCap{"generated artifact file", 1ull << 32};

json readJSON(const std::filesystem::path& path) {
    return parseBoundedJSON<json>(readWholeFile(path.string(), generatedFileCap));
}

void writeJSON(const std::filesystem::path& path, const json& document) {
    // This json type keeps object keys sorted, so key order and spacing may differ from the file
    // that was read; the values do not, apart from the fault.
    writeFileAtomically(path.string(), std::string_view(document.dump(1)));
}

// The reference points into the caller's manifest, so a change through it is what writeJSON then
// saves. A manifest without "files" gains a null there, the loop runs zero times and the throw
// follows.
json& fileEntry(json& manifest, const std::string& name) {
    for (json& entry : manifest["files"]) {
        if (entry["name"] == name) return entry;
    }
    throw std::invalid_argument("the manifest lists no file " + name);
}

// The file one byte longer (a zero appended) or one byte shorter.
void resizeByOne(const std::filesystem::path& path, bool grow) {
    std::string bytes = readWholeFile(path.string(), generatedFileCap);
    if (grow) {
        bytes.push_back('\0');
    } else if (!bytes.empty()) {
        // pop_back on an empty string is undefined, hence the guard: an empty file is written back
        // as it was.
        bytes.pop_back();
    }
    writeFileAtomically(path.string(), std::string_view(bytes));
}

}  // namespace

std::string_view text(V41ArtifactFault fault) {
    switch (fault) {
        case V41ArtifactFault::flippedTileByte:
            return "flipped-tile-byte";
        case V41ArtifactFault::grownFile:
            return "grown-file";
        case V41ArtifactFault::cutFile:
            return "cut-file";
        case V41ArtifactFault::headerManifestMismatch:
            return "header-manifest-mismatch";
        case V41ArtifactFault::badExpertOrder:
            return "bad-expert-order";
        case V41ArtifactFault::gappedMembers:
            return "gapped-members";
        case V41ArtifactFault::upperCaseSHA256:
            return "upper-case-sha256";
        case V41ArtifactFault::misnamedUnit:
            return "misnamed-unit";
        case V41ArtifactFault::indexGap:
            return "index-gap";
        case V41ArtifactFault::disagreeingConfiguration:
            return "disagreeing-configuration";
    }
    return "unknown";
}

std::vector<std::string> filesChangedBy(V41ArtifactFault fault) {
    switch (fault) {
        case V41ArtifactFault::flippedTileByte:
            return {"layers00/attn.wq_a.weight.fp8tile"};
        case V41ArtifactFault::grownFile:
        case V41ArtifactFault::cutFile:
            return {"layers00/ffn_norm.weight.bin"};
        case V41ArtifactFault::headerManifestMismatch:
        case V41ArtifactFault::badExpertOrder:
        case V41ArtifactFault::gappedMembers:
        case V41ArtifactFault::upperCaseSHA256:
            return {"layers00/manifest.json"};
        case V41ArtifactFault::misnamedUnit:
            return {"layers01/manifest.json"};
        case V41ArtifactFault::indexGap:
            return {"index.json"};
        case V41ArtifactFault::disagreeingConfiguration:
            return {"config.json", "inference-config.json"};
    }
    return {};
}

// Changes are relative to what the folder holds: flippedTileByte applied twice restores the file,
// grownFile applied twice adds two zeros. Use a fresh copy for each fault.
void applyV41ArtifactFault(const std::filesystem::path& folder, V41ArtifactFault fault) {
    const std::filesystem::path layers00 = folder / "layers00" / "manifest.json";
    switch (fault) {
        case V41ArtifactFault::flippedTileByte: {
            const std::filesystem::path path = folder / "layers00" / "attn.wq_a.weight.fp8tile";
            std::string bytes = readWholeFile(path.string(), generatedFileCap);
            // Byte 16389, five past the first 16 KiB block, so the file must hold at least 16390
            // bytes. The XOR flips the lowest bit: the byte is sure to change while the length
            // stays the same.
            bytes[16384 + 5] = static_cast<char>(bytes[16384 + 5] ^ 0x01);
            writeFileAtomically(path.string(), std::string_view(bytes));
            return;
        }
        case V41ArtifactFault::grownFile:
        case V41ArtifactFault::cutFile: {
            resizeByOne(folder / "layers00" / "ffn_norm.weight.bin", fault == V41ArtifactFault::grownFile);
            return;
        }
        case V41ArtifactFault::headerManifestMismatch: {
            json manifest = readJSON(layers00);
            json& entry = fileEntry(manifest, "attn.wq_a.weight.fp8tile");
            // A step of 32 keeps the width a whole number of 32-wide blocks: 128 becomes 160,
            // wrong but well formed.
            entry["cols"] = entry["cols"].get<std::int64_t>() + 32;
            writeJSON(layers00, manifest);
            return;
        }
        case V41ArtifactFault::badExpertOrder: {
            json manifest = readJSON(layers00);
            // The list keeps its length and its ids stay in range: {3, 1, 0, 2} becomes {3, 3, 0,
            // 2}, where 3 repeats and 1 is missing.
            manifest["expert_order"][1] = manifest["expert_order"][0];
            writeJSON(layers00, manifest);
            return;
        }
        case V41ArtifactFault::gappedMembers: {
            json manifest = readJSON(layers00);
            json& members = fileEntry(manifest, "dense.bin")["members"];
            // Needs a table of at least two members; the other members keep their offsets.
            members[1]["offset"] = members[1]["offset"].get<std::uint64_t>() + 2;
            writeJSON(layers00, manifest);
            return;
        }
        case V41ArtifactFault::upperCaseSHA256: {
            json manifest = readJSON(layers00);
            json& entry = fileEntry(manifest, "dense.bin");
            std::string digest = entry["sha256"].get<std::string>();
            // The digest still spells the same value, so a comparison that ignores case would miss
            // this fault. The unsigned char cast is needed because toupper is undefined for
            // negative values.
            for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            entry["sha256"] = digest;
            writeJSON(layers00, manifest);
            return;
        }
        case V41ArtifactFault::misnamedUnit: {
            const std::filesystem::path path = folder / "layers01" / "manifest.json";
            json manifest = readJSON(path);
            // The folder keeps its name layers01; only the id inside the manifest changes.
            manifest["unit"] = "layers02";
            writeJSON(path, manifest);
            return;
        }
        case V41ArtifactFault::indexGap: {
            json index = readJSON(folder / "index.json");
            json units = json::array();
            for (const json& unit : index["units"]) {
                if (unit["unit"] != "layers01") units.push_back(unit);
            }
            index["units"] = units;
            writeJSON(folder / "index.json", index);
            return;
        }
        case V41ArtifactFault::disagreeingConfiguration: {
            json inference = readJSON(folder / "inference-config.json");
            json config = readJSON(folder / "config.json");
            // Both documents get the same width, for example 2048 to 2080, so they agree with each
            // other and disagree with the tensors in the folder. Both are read before either is
            // written.
            const std::int64_t wider = inference["moe_inter_dim"].get<std::int64_t>() + 32;
            inference["moe_inter_dim"] = wider;
            config["text_config"]["moe_intermediate_size"] = wider;
            writeJSON(folder / "inference-config.json", inference);
            writeJSON(folder / "config.json", config);
            return;
        }
    }
}

}  // namespace corvane::v41generator

/*
 * Builds a small layer unit on disk in a fresh temporary folder and removes it again on
 * destruction. The constructor writes two tile containers and three blobs, then describes them in
 * the manifest member, and writes that out last. Container sizes and blob digests in the manifest
 * are taken from the same layouts and vectors that produced the files, while the remaining numbers
 * are literals that must be kept in step by hand. writeFile and writeManifest replace files in
 * that folder, so a changed manifest takes effect on disk once writeManifest runs again.
 */
#include "deepseek-v4/artifacts/testing/LayerUnitFixture.hpp"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "model-config/deepseek/DeepSeekV4Error.hpp"
#include "storage/hashing/SHA256.hpp"

namespace corvane::testing_v4 {

namespace QTC = QuantizedTileContainer;

namespace {}  // namespace

// Turns the outcome of a call into text that can be compared. An artifact error gives its bare
// message, another DeepSeekV4Error case gets the "<case> " prefix, and a normal return gives "<no
// error>". Exceptions of other types pass through.
std::string artifactMessage(const std::function<void()>& call) {
    try {
        call();
    } catch (const DeepSeekV4Error& error) {
        if (!std::holds_alternative<DeepSeekV4Error::Artifact>(error.errorCase())) {
            return "<case> " + error.message();
        }
        return error.message();
    }
    return "<no error>";
}

// The 128, 8 and block 128 given here reappear in the manifest as group, element_bits and
// block_rows, so both places change together. The digest is a fixed value, not one computed from
// the payload.
QTC::Layout LayerUnitFixture::matrixLayout(std::int64_t rows, std::int64_t cols) {
    return QTC::validateGeometry(
        TileGeometry(rows, cols, 128, 8, TileQuantMode::fp8E4M3Block, TileScaleDType::uint8E8M0, 128), 1, 0,
        TileContentKind::checkpointDerived, std::vector<QTC::TileDigest>{QTC::TileDigest(32, 7)});
}

// The geometry matches the manifest entry of experts.w1.tiles: 512 by 1024, group 32, 4 bits, and
// a count of 3 that equals the length of expert_order. No digests are given.
QTC::Layout LayerUnitFixture::expertLayout() {
    return QTC::validateGeometry(TileGeometry(512, 1024, 32, 4, TileQuantMode::mxfp4), 3, 9,
                                 TileContentKind::syntheticDeterministic, std::nullopt);
}

std::vector<std::uint8_t> LayerUnitFixture::containerBytes(const QTC::Layout& layout) {
    std::vector<std::uint8_t> bytes = QTC::headerBytes(layout);
    // Extends the header with zeros to the full length the layout reports, so the file's size
    // equals the "bytes" value in the manifest.
    bytes.resize(layout.fileBytes(), 0);
    return bytes;
}

LayerUnitFixture::LayerUnitFixture() {
    std::string pattern = (std::filesystem::temp_directory_path() / "v4-layer-unit-XXXXXX").string();
    // mkdtemp replaces the X characters inside the string itself, so pattern must be writable and
    // holds the real path afterwards.
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    root_ = pattern;
    folder_ = root_ / "layers03";
    std::filesystem::create_directory(folder_);

    const auto matrix = matrixLayout(128, 256);
    writeFile("wq_a.tiles", containerBytes(matrix));
    const auto experts = expertLayout();
    writeFile("experts.w1.tiles", containerBytes(experts));
    // 256 BF16 values of 2 bytes each make 512 bytes.
    const std::vector<std::uint8_t> norm(512, 1);
    // Two members lie back to back: 2 F32 values fill bytes 0 to 7, and 2 by 2 F32 values fill the
    // 16 bytes from offset 8, which makes 24.
    const std::vector<std::uint8_t> packed(24, 2);
    // 3 by 2 I64 values of 8 bytes each make 48 bytes.
    const std::vector<std::uint8_t> expertIDs(8 * 6, 0);
    writeFile("norm.bin", norm);
    writeFile("packed.bin", packed);
    writeFile("tid2eid.bin", expertIDs);

    using nlohmann::json;
    // Containers are described by their geometry and blobs by a sha256. A blob with one tensor
    // names it directly, while packed.bin lists its tensors under members, each with an offset and
    // a length. The expert order is not the identity, so an expert's id differs from its position
    // in the list.
    manifest = json{{"unit", "layers03"},
                    {"source_repo", "corvane/tiny-v4"},
                    {"source_revision", "abc123"},
                    {"expert_order", json::array({2, 0, 1})},
                    {"files", json::array({
                                  json{{"name", "wq_a.tiles"},
                                       {"kind", "tile-container"},
                                       {"bytes", matrix.fileBytes()},
                                       {"rows", 128},
                                       {"cols", 256},
                                       {"count", 1},
                                       {"element_bits", 8},
                                       {"group", 128},
                                       {"block_rows", 128},
                                       {"layout", "fp8-e4m3-block"},
                                       {"source_tensor", "layers.3.attn.wq_a.weight"}},
                                  json{{"name", "experts.w1.tiles"},
                                       {"kind", "tile-container"},
                                       {"bytes", experts.fileBytes()},
                                       {"rows", 512},
                                       {"cols", 1024},
                                       {"count", 3},
                                       {"element_bits", 4},
                                       {"group", 32},
                                       {"layout", "mxfp4"}},
                                  json{{"name", "norm.bin"},
                                       {"kind", "blob"},
                                       {"bytes", 512},
                                       {"sha256", blobDigest(norm)},
                                       {"source_tensor", "layers.3.attn_norm.weight"},
                                       {"dtype", "BF16"},
                                       {"shape", json::array({256})}},
                                  json{{"name", "packed.bin"},
                                       {"kind", "blob"},
                                       {"bytes", 24},
                                       {"sha256", blobDigest(packed)},
                                       {"members", json::array({json{{"source_tensor", "layers.3.hc_attn_scale"},
                                                                     {"dtype", "F32"},
                                                                     {"shape", json::array({2})},
                                                                     {"offset", 0},
                                                                     {"bytes", 8}},
                                                                json{{"source_tensor", "layers.3.hc_attn_base"},
                                                                     {"dtype", "F32"},
                                                                     {"shape", json::array({2, 2})},
                                                                     {"offset", 8},
                                                                     {"bytes", 16}}})}},
                                  json{{"name", "tid2eid.bin"},
                                       {"kind", "blob"},
                                       {"bytes", 48},
                                       {"sha256", blobDigest(expertIDs)},
                                       {"source_tensor", "layers.3.ffn.gate.tid2eid"},
                                       {"dtype", "I64"},
                                       {"shape", json::array({3, 2})}},
                              })}};
    writeManifest();
}

// Hashes the bytes handed in, not the file, so a blob rewritten with other contents no longer
// matches the manifest until its sha256 is updated.
std::string LayerUnitFixture::blobDigest(const std::vector<std::uint8_t>& bytes) {
    return hexString(SHA256::digest(std::span<const std::uint8_t>(bytes)));
}

LayerUnitFixture::~LayerUnitFixture() {
    std::error_code ignored;
    // The error_code overload reports a failed removal through its argument instead of throwing a
    // filesystem error out of the destructor.
    std::filesystem::remove_all(root_, ignored);
}

void LayerUnitFixture::writeManifest() const {
    const std::string text = manifest.dump();
    writeFile("manifest.json", std::vector<std::uint8_t>(text.begin(), text.end()));
}

void LayerUnitFixture::writeFile(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
    // Truncation matters when a file is rewritten: a shorter manifest would otherwise keep the
    // tail of the old one. The stream closes on return, so the bytes are flushed before a caller
    // opens the file.
    std::ofstream out(folder_ / name, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace corvane::testing_v4

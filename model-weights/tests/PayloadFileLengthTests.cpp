// A payload file's length against its manifest entry's, and a tile container's against its header's
// too, read through the unit's file access.
#include "model-weights/units/PayloadFileLength.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model-weights/tests/TwoWeightFiles.hpp"
#include "storage/containers/QuantizedTileContainer.hpp"
#include "storage/core/StorageCoreError.hpp"
#include "storage/tests/containers/ContainersTestFiles.hpp"

namespace corvane {
namespace {

UnitManifestFile entry(std::uint64_t bytes) {
    UnitManifestFile file;
    file.name = "a.bin";
    file.kind = "blob";
    file.bytes = bytes;
    return file;
}

TEST(PayloadFileLength, TheFilesLengthIsComparedWithTheEntrys) {
    const TwoWeightFiles files;
    const ModelFileAccess access = ModelFileAccess::defaultAccess();
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases{
        {6, std::nullopt},
        {5, "a.bin is 6 bytes; manifest says 5"},
        {7, "a.bin is 6 bytes; manifest says 7"},
    };
    for (const auto& [bytes, refusal] : cases) {
        EXPECT_EQ(payloadLengthRefusal(access, files.a, entry(bytes)), refusal) << bytes;
    }
}

TEST(PayloadFileLength, TheFileIsOpenedThroughTheAccessAndItsErrorsPassThrough) {
    const TwoWeightFiles files;
    std::vector<std::string> opened;
    ModelFileAccess access = ModelFileAccess::defaultAccess();
    const ModelFileAccess::Opener plain = access.opener;
    access.opener = [&](const std::string& path) {
        opened.push_back(path);
        return plain(path);
    };
    EXPECT_FALSE(payloadLengthRefusal(access, files.b, entry(3)));
    EXPECT_EQ(opened, std::vector<std::string>{files.b});
    EXPECT_THROW(payloadLengthRefusal(access, files.folder.file("missing.bin"), entry(3)), StorageCoreError);
}

TEST(PayloadFileLength, ATileContainersLengthMustBeItsHeadersAndTheEntrys) {
    namespace QTC = QuantizedTileContainer;
    const QTC::Layout layout = QTC::validateGeometry({128, 4096, 32, 4, TileQuantMode::mxfp4}, 2, 9,
                                                     TileContentKind::syntheticDeterministic, std::nullopt);
    const TemporaryFolder folder;
    const std::string path = folder.file("w.tiles");
    const std::uint64_t full = layout.fileBytes();
    const std::string refusal = "a.bin byte length disagrees with its header or manifest";
    struct Case {
        std::uint64_t fileBytes;
        std::uint64_t entryBytes;
        std::optional<std::string> refusal;
    };
    for (const Case& c : std::vector<Case>{{full, full, std::nullopt},
                                           {full, full + 1, refusal},
                                           {full + 1, full + 1, refusal},
                                           {full + 1, full, refusal}}) {
        containers_test::writeFile(path, QTC::headerBytes(layout), c.fileBytes);
        const PayloadTileContainer container =
            readPayloadTileContainer(ModelFileAccess::defaultAccess(), path, entry(c.entryBytes));
        EXPECT_EQ(container.layout, layout);
        EXPECT_EQ(container.refusal, c.refusal) << c.fileBytes << " " << c.entryBytes;
    }
    containers_test::writeFile(path, QTC::headerBytes(layout), 100);
    EXPECT_THROW(readPayloadTileContainer(ModelFileAccess::defaultAccess(), path, entry(100)), TileContainerError);
}

}  // namespace
}  // namespace corvane

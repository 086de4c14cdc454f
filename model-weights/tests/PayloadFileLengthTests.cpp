// A payload file's length against its manifest entry's, read through the unit's file access.
#include "model-weights/units/PayloadFileLength.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "model-weights/tests/ManifestEntries.hpp"
#include "model-weights/tests/TwoWeightFiles.hpp"
#include "storage/core/StorageCoreError.hpp"

namespace corvane {
namespace {

// The name is always a.bin, whichever file a test measures; only the byte count varies.
UnitManifestFile entry(std::uint64_t bytes) { return manifestEntry("a.bin", "blob", bytes); }

TEST(PayloadFileLength, TheFilesLengthIsComparedWithTheEntrys) {
    const TwoWeightFiles files;
    const ModelFileAccess access = ModelFileAccess::defaultAccess();
    const std::vector<std::pair<std::uint64_t, std::optional<std::string>>> cases{
        {6, std::nullopt},
        {5, "a.bin is 6 bytes; manifest says 5"},
        {7, "a.bin is 6 bytes; manifest says 7"},
    };
    // No value means the lengths agree. The file has 6 bytes, so an entry of 5 and one of 7 are
    // both refused: a longer file is no more acceptable than a shorter one.
    for (const auto& [bytes, refusal] : cases) {
        EXPECT_EQ(payloadLengthRefusal(access, files.a, entry(bytes)), refusal) << bytes;
    }
}

TEST(PayloadFileLength, TheFileIsOpenedThroughTheAccessAndItsErrorsPassThrough) {
    const TwoWeightFiles files;
    std::vector<std::string> opened;
    ModelFileAccess access = ModelFileAccess::defaultAccess();
    // The default opener is copied before it is replaced. The lambda holds access by reference, so
    // calling access.opener inside it would call itself without end.
    const ModelFileAccess::Opener plain = access.opener;
    access.opener = [&](const std::string& path) {
        opened.push_back(path);
        return plain(path);
    };
    EXPECT_FALSE(payloadLengthRefusal(access, files.b, entry(3)));
    EXPECT_EQ(opened, std::vector<std::string>{files.b});
    // A file that cannot be opened throws; it is not turned into a refusal text.
    EXPECT_THROW(payloadLengthRefusal(access, files.folder.file("missing.bin"), entry(3)), StorageCoreError);
}

}  // namespace
}  // namespace corvane

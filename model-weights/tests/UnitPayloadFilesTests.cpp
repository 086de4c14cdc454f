// A unit manifest's payload files taken one by one: unsafe and repeated names refused (a refused
// name is not taken), empty files refused, and the byte total refused once it would pass 64 bits,
// the bytes of the files kept counted.
#include "model-weights/units/UnitPayloadFiles.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "model-weights/tests/ManifestEntries.hpp"

namespace corvane {
namespace {

// nameRefusal both checks and records: an accepted name is remembered, so asking twice for the
// same name gives a refusal the second time.
TEST(UnitPayloadFiles, NamesAreSafeComponentsGivenOnce) {
    UnitPayloadFiles payload;
    EXPECT_EQ(payload.nameRefusal("a.bin"), std::nullopt);
    EXPECT_EQ(payload.nameRefusal("b.bin"), std::nullopt);
    // The explicit length 4 keeps the zero byte inside the string; without it the name would end
    // at "n" and be accepted. The expected text carries the name whole, including that byte.
    for (const std::string& name : std::vector<std::string>{"a.bin", "..", ".", "", "x/y", std::string("n\0ul", 4)}) {
        EXPECT_EQ(payload.nameRefusal(name), "manifest contains an unsafe or repeated file name '" + name + "'")
            << name;
    }
    EXPECT_EQ(payload.nameRefusal("c.bin"), std::nullopt);
}

TEST(UnitPayloadFiles, EmptyFilesAndATotalPast64BitsAreRefused) {
    UnitPayloadFiles payload;
    EXPECT_EQ(payload.bytesRefusal("a.bin", 0), "a.bin has a zero byte length");
    EXPECT_EQ(payload.bytesRefusal("a.bin", 10), std::nullopt);
    // 10 + (UINT64_MAX - 10) lands exactly on the maximum and is accepted. The next single byte
    // would wrap the sum to 0, so it has to be refused before it is added.
    EXPECT_EQ(payload.bytesRefusal("b.bin", UINT64_MAX - 10), std::nullopt);
    EXPECT_EQ(payload.totalBytes(), UINT64_MAX);
    EXPECT_EQ(payload.bytesRefusal("c.bin", 1), "manifest payload byte total exceeds UInt64.max");
    EXPECT_EQ(payload.totalBytes(), UINT64_MAX) << "a refused file's bytes were counted";
}

// The expected state after the walk stops: the files handed on so far, in order, the bytes counted
// and the refusal, if there is one.
struct WalkCase {
    const char* name;
    std::vector<UnitManifestFile> files;
    std::vector<std::string> admitted;
    std::uint64_t totalBytes;
    std::optional<std::string> refusal;
};

TEST(UnitPayloadFiles, AWalkHandsEachFileToItsKindUntilTheFirstRefusal) {
    // The totals reveal the order of the checks: name, then bytes, then kind. The repeated name
    // leaves the total at 3, since its bytes are never reached. The unknown kind gives 3 + 5 = 8,
    // since its bytes are counted before the kind is looked up, and d.bin after it is not visited.
    const std::vector<WalkCase> cases{
        {"every kind admitted",
         {manifestEntry("a.bin", "blob", 3), manifestEntry("b.tile", "tile-container", 4)},
         {"blob unit/a.bin", "tile-container unit/b.tile"},
         7,
         std::nullopt},
        {"a repeated name",
         {manifestEntry("a.bin", "blob", 3), manifestEntry("a.bin", "blob", 3)},
         {"blob unit/a.bin"},
         3,
         "manifest contains an unsafe or repeated file name 'a.bin'"},
        {"an empty file of an unknown kind: the byte rule first",
         {manifestEntry("a.bin", "zip", 0)},
         {},
         0,
         "a.bin has a zero byte length"},
        {"an unknown kind",
         {manifestEntry("a.bin", "blob", 3), manifestEntry("c.zip", "zip", 5), manifestEntry("d.bin", "blob", 1)},
         {"blob unit/a.bin"},
         8,
         "c.zip uses unsupported payload kind 'zip'"},
    };
    for (const WalkCase& c : cases) {
        std::vector<std::string> admitted;
        // Builds a handler that notes its kind and the reference it was given, so the list shows
        // both the dispatch and the order. It holds a reference to admitted, which must outlive
        // the walk.
        const auto admit = [&admitted](std::string_view kind) {
            return UnitPayloadKind{kind, [&admitted, kind](const UnitManifestFile&, const std::string& reference) {
                                       admitted.push_back(std::string(kind) + " " + reference);
                                   }};
        };
        // The second argument turns a file's name into the reference passed to the handler, so
        // a.bin arrives as unit/a.bin, while refusals still use the bare name.
        const UnitPayloadWalk walk = admitUnitPayloadFiles(
            c.files, [](const std::string& name) { return "unit/" + name; }, {admit("blob"), admit("tile-container")});
        EXPECT_EQ(admitted, c.admitted) << c.name;
        EXPECT_EQ(walk.totalBytes, c.totalBytes) << c.name;
        EXPECT_EQ(walk.refusal, c.refusal) << c.name;
    }
}

}  // namespace
}  // namespace corvane

// Description texts of tile-container errors.
#include "storage/containers/TileContainerError.hpp"

#include <type_traits>

#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {
namespace {

// Joins the versions with " and ": versions 1 and 2 would read "1 and 2". The separator is added
// only once the list has text, so a single version stands alone.
std::string supportedVersionList() {
    std::string list;
    for (std::uint32_t version : QuantizedTileContainer::supportedVersions) {
        if (!list.empty()) {
            list += " and ";
        }
        list += std::to_string(version);
    }
    return list;
}

}  // namespace

// The base class is initialised before errorCase_, so describe() reads the case while it is still
// whole. Moving it any earlier would build the text from emptied strings.
TileContainerError::TileContainerError(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

// Being static, it can run in the constructor's initialiser list before the object exists.
std::string TileContainerError::describe(const Case& errorCase) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // The branch is chosen at compile time for each alternative, so a branch may use
            // members that the other alternatives lack.
            if constexpr (std::is_same_v<T, BadMagic>) {
                return "not a corvane tile container: magic was '" + c.magic + "'";
            } else if constexpr (std::is_same_v<T, UnsupportedVersion>) {
                return "tile container version " + std::to_string(c.version) + " is not supported (this build reads " +
                       supportedVersionList() + ")";
            } else if constexpr (std::is_same_v<T, MalformedHeader>) {
                return "tile container header is malformed: " + c.detail;
            } else if constexpr (std::is_same_v<T, GeometryUnsupported>) {
                return "tile geometry is not supported: " + c.detail;
            } else if constexpr (std::is_same_v<T, Truncated>) {
                // With 4096 expected and 1000 actual the text ends "header describes 4096 bytes,
                // file is 1000".
                return "tile container '" + c.path + "' is truncated: header describes " + std::to_string(c.expected) +
                       " bytes, file is " + std::to_string(c.actual);
            } else if constexpr (std::is_same_v<T, TileOutOfRange>) {
                // The index is printed with its sign, so a request for tile -1 of 10 reads "tile
                // -1 requested from a container of 10 tiles".
                return "tile " + std::to_string(c.index) + " requested from a container of " +
                       std::to_string(c.tileCount) + " tiles";
            } else if constexpr (std::is_same_v<T, ContentKindMismatch>) {
                return "tile container content kind does not permit this operation: " + c.detail;
            } else {
                // An alternative added to Case without its own branch stops the build here,
                // instead of being described as a digest mismatch.
                static_assert(std::is_same_v<T, DigestMismatch>);
                return "tile " + std::to_string(c.index) + " fails its recorded SHA-256: header says " + c.recorded +
                       ", bytes hash to " + c.computed;
            }
        },
        errorCase);
}

// The factories wrap their arguments in the matching alternative and hand it to the constructor,
// which builds the text.
TileContainerError TileContainerError::badMagic(std::string magic) {
    return TileContainerError(BadMagic{std::move(magic)});
}
TileContainerError TileContainerError::unsupportedVersion(std::uint32_t version) {
    return TileContainerError(UnsupportedVersion{version});
}
TileContainerError TileContainerError::malformedHeader(std::string detail) {
    return TileContainerError(MalformedHeader{std::move(detail)});
}
TileContainerError TileContainerError::geometryUnsupported(std::string detail) {
    return TileContainerError(GeometryUnsupported{std::move(detail)});
}
// The braces fill the members by position. Both sizes have the same type, so swapping expected and
// actual would still compile and give a wrong message.
TileContainerError TileContainerError::truncated(std::string path, std::uint64_t expected, std::uint64_t actual) {
    return TileContainerError(Truncated{std::move(path), expected, actual});
}
TileContainerError TileContainerError::tileOutOfRange(std::int64_t index, std::int64_t tileCount) {
    return TileContainerError(TileOutOfRange{index, tileCount});
}
TileContainerError TileContainerError::contentKindMismatch(std::string detail) {
    return TileContainerError(ContentKindMismatch{std::move(detail)});
}
// The recorded digest comes before the computed one; both are strings, so the compiler cannot
// catch a swap.
TileContainerError TileContainerError::digestMismatch(std::int64_t index, std::string recorded, std::string computed) {
    return TileContainerError(DigestMismatch{index, std::move(recorded), std::move(computed)});
}

}  // namespace corvane

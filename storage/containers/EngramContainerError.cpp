// Description texts of engram part errors.
#include "storage/containers/EngramContainerError.hpp"

#include <type_traits>
#include <utility>

#include "storage/containers/EngramRowPageContainer.hpp"

namespace corvane {

// Turns each refusal of an engram part into an exception that carries both a typed case and its
// finished text. The static factories build the case, the constructor passes it to describe(), and
// the text goes to std::runtime_error, so what() needs no formatting later. The base class is
// initialised before errorCase_, so describe() reads the parameter while it is still whole and
// only then is it moved into the member.
EngramContainerError::EngramContainerError(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

std::string EngramContainerError::describe(const Case& errorCase) {
    return std::visit(
        [](const auto& c) -> std::string {
            using T = std::decay_t<decltype(c)>;
            // One branch per alternative, chosen at compile time from the decayed type, because
            // the visitor receives a const reference.
            if constexpr (std::is_same_v<T, BadMagic>) {
                return "not a corvane engram part: magic was '" + c.magic + "'";
            } else if constexpr (std::is_same_v<T, UnsupportedVersion>) {
                // The list is built from supportedVersions, so the message follows the constant: a
                // list of 1 and 3 would read "1 and 3".
                std::string fp8Versions;
                for (std::uint32_t v : EngramRowPageContainer::supportedVersions) {
                    if (!fp8Versions.empty()) fp8Versions += " and ";
                    fp8Versions += std::to_string(v);
                }
                return "engram part version " + std::to_string(c.version) +
                       " is not supported by this reader (FP8 rows are version " + fp8Versions +
                       ", affine rows version " + std::to_string(EngramRowPageContainer::affineVersion) +
                       ", each with its own reader)";
            } else if constexpr (std::is_same_v<T, MalformedHeader>) {
                return "engram part header is malformed: " + c.detail;
            } else if constexpr (std::is_same_v<T, GeometryUnsupported>) {
                return "engram part geometry is not supported: " + c.detail;
            } else if constexpr (std::is_same_v<T, Truncated>) {
                return "engram part '" + c.path + "' is truncated: header describes " + std::to_string(c.described) +
                       " bytes, file is " + std::to_string(c.actual);
            } else if constexpr (std::is_same_v<T, RowOutOfRange>) {
                // The part's end is printed as the exact sum, even where it would wrap.
                unsigned __int128 end = static_cast<unsigned __int128>(c.rowBase) + c.partRows;
                // std::to_string has no 128-bit overload, so the digits are taken from the low end
                // and inserted at the front. With rowBase 18446744073709551615 and partRows 1 the
                // end reads 18446744073709551616, where a 64-bit sum would read 0.
                std::string endText;
                // The body runs before the test, so an end of 0 still gives the text "0".
                do {
                    endText.insert(endText.begin(), static_cast<char>('0' + end % 10));
                    end /= 10;
                } while (end != 0);
                return "row " + std::to_string(c.row) + " is not in this part [" + std::to_string(c.rowBase) + ", " +
                       endText + ")";
            } else {
                // A new alternative in Case without a branch above stops the build here instead of
                // borrowing the page text.
                static_assert(std::is_same_v<T, PageOutOfRange>);
                return "page " + std::to_string(c.page) + " requested from a part of " + std::to_string(c.pageCount) +
                       " pages";
            }
        },
        errorCase);
}

EngramContainerError EngramContainerError::badMagic(std::string magic) {
    return EngramContainerError(BadMagic{std::move(magic)});
}
EngramContainerError EngramContainerError::unsupportedVersion(std::uint32_t version) {
    return EngramContainerError(UnsupportedVersion{version});
}
EngramContainerError EngramContainerError::malformedHeader(std::string detail) {
    return EngramContainerError(MalformedHeader{std::move(detail)});
}
EngramContainerError EngramContainerError::geometryUnsupported(std::string detail) {
    return EngramContainerError(GeometryUnsupported{std::move(detail)});
}
EngramContainerError EngramContainerError::truncated(std::string path, std::uint64_t described, std::uint64_t actual) {
    return EngramContainerError(Truncated{std::move(path), described, actual});
}
EngramContainerError EngramContainerError::rowOutOfRange(std::uint64_t row, std::uint64_t rowBase,
                                                         std::uint64_t partRows) {
    return EngramContainerError(RowOutOfRange{row, rowBase, partRows});
}
EngramContainerError EngramContainerError::pageOutOfRange(std::uint64_t page, std::uint64_t pageCount) {
    return EngramContainerError(PageOutOfRange{page, pageCount});
}

}  // namespace corvane

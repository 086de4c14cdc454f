/*
 * Words each refusal of a coded-region file. The constructor has describe build the what() text
 * from the variant, then stores the variant itself for callers that want the typed case.
 */
#include "weight-coding/format/CodedFormatError.hpp"

namespace corvane {

namespace {
// Joins several lambdas into one callable whose overloads std::visit chooses between. A new
// alternative in Case without a lambda of its own does not compile, so describe cannot fall
// behind.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;
}  // namespace

// The base class is initialised first, so describe reads errorCase before the move empties it.
CodedFormatError::CodedFormatError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string CodedFormatError::describe(const Case& errorCase) {
    return std::visit(
        Overloaded{
            [](const BadMagic& c) {
                return "'" + c.path + "' is not a coded-region file: magic was '" + c.found + "', expected 'CRVNCOD1'";
            },
            [](const UnsupportedVersion& c) {
                return "'" + c.path + "' is coded-region version " + std::to_string(c.value) +
                       "; this reader knows version 1 only";
            },
            [](const UnsupportedCodec& c) {
                return "'" + c.path + "' names codec " + std::to_string(c.value) +
                       "; this reader knows codec 1 (zstd frames) only";
            },
            [](const UnsupportedChunkBytes& c) {
                return "'" + c.path + "' has chunk_bytes " + std::to_string(c.value) +
                       "; this reader knows 131072 only";
            },
            [](const UnsupportedAlignment& c) {
                return "'" + c.path + "' has alignment " + std::to_string(c.value) + "; the format requires 16384";
            },
            [](const Truncated& c) { return "'" + c.path + "' is truncated: " + c.detail; },
            [](const Layout& c) {
                return "'" + c.path + "' has tables that break the coded-region format: " + c.detail;
            },
        },
        errorCase);
}

}  // namespace corvane

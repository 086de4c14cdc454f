/*
 * Builds the sequence-state errors: each static factory moves its arguments into one payload
 * struct, and the constructor stores that struct in the variant and derives the what() text from
 * it through describe. The wording around the payload thus lives in describe, and throwing code
 * supplies the values. A new case needs a payload struct, a place in the variant, a factory and a
 * lambda in describe.
 */
#include "storage/sequence_state/SequenceStateError.hpp"

#include <utility>

#include "platform/types/Overloaded.hpp"

namespace corvane {
namespace {

using E = SequenceStateError;

}  // namespace

// The base class is initialised before errorCase_, so describe reads the argument while it is
// still whole and the move comes afterwards.
SequenceStateError::SequenceStateError(Case errorCase)
    : std::runtime_error(describe(errorCase)), errorCase_(std::move(errorCase)) {}

std::string SequenceStateError::describe(const Case& errorCase) {
    // std::visit needs a callable for every alternative, so a case without a matching lambda fails
    // to compile. The lambdas must also agree on one return type, here std::string.
    return std::visit(
        Overloaded{
            [](const UnknownCodec& c) {
                return "stream " + c.stream + ": codec " + c.id + " version " + std::to_string(c.version) +
                       " is not known to this build";
            },
            [](const UnknownPolicy& c) {
                return "stream " + c.stream + ": policy " + c.id + " version " + std::to_string(c.version) +
                       " is not known to this build";
            },
            [](const UnsupportedParameters& c) {
                return "stream " + c.stream + ": " + c.kind + " " + c.id + " " + c.detail;
            },
            [](const UnknownFormatVersion& c) {
                // For a file f with found 2 and supported 1 the text is: f: format version 2 is
                // not known to this build (it reads 1).
                return c.what + ": format version " + std::to_string(c.found) +
                       " is not known to this build (it reads " + std::to_string(c.supported) + ")";
            },
            [](const Malformed& c) { return c.place + ": " + c.detail; },
            [](const ShortFile& c) {
                // The held size is printed before the needed one, the reverse of the order in the
                // struct and its factory.
                return c.what + " holds " + std::to_string(c.holds) + " bytes; its committed length needs " +
                       std::to_string(c.needed);
            },
            [](const DigestMismatch& c) {
                return "stream " + c.stream + ": block " + std::to_string(c.block) + " does not match its digest";
            },
            [](const ChainMismatch& c) {
                return "stream " + c.stream + ": the digest chain at " + std::to_string(c.records) +
                       " records is not the manifest's";
            },
            [](const BindingMismatch& c) {
                return "binding " + c.field + " is " + c.found + ", expected " + c.expected;
            },
            [](const ConfigurationMismatch& c) { return "stream " + c.stream + ": " + c.field + " " + c.detail; },
            [](const InvalidOperation& c) { return c.text; },
            [](const ArithmeticOverflow& c) { return c.what + " does not fit in a 64-bit integer"; },
        },
        errorCase);
}

E E::unknownCodec(std::string stream, std::string id, std::int64_t version) {
    return E(UnknownCodec{std::move(stream), std::move(id), version});
}
E E::unknownPolicy(std::string stream, std::string id, std::int64_t version) {
    return E(UnknownPolicy{std::move(stream), std::move(id), version});
}
E E::unsupportedParameters(std::string stream, std::string kind, std::string id, std::string detail) {
    return E(UnsupportedParameters{std::move(stream), std::move(kind), std::move(id), std::move(detail)});
}
E E::unknownFormatVersion(std::string what, std::uint64_t found, std::uint64_t supported) {
    return E(UnknownFormatVersion{std::move(what), found, supported});
}
E E::malformed(std::string place, std::string detail) { return E(Malformed{std::move(place), std::move(detail)}); }
// Both sizes have the same type, so swapped arguments would compile and only show up as a wrong
// message: the needed size comes first.
E E::shortFile(std::string what, std::uint64_t needed, std::uint64_t holds) {
    return E(ShortFile{std::move(what), needed, holds});
}
E E::digestMismatch(std::string stream, std::int64_t block) { return E(DigestMismatch{std::move(stream), block}); }
E E::chainMismatch(std::string stream, std::int64_t records) { return E(ChainMismatch{std::move(stream), records}); }
// All three arguments are strings, so their order is up to the caller: the value met comes before
// the one wanted.
E E::bindingMismatch(std::string field, std::string found, std::string expected) {
    return E(BindingMismatch{std::move(field), std::move(found), std::move(expected)});
}
E E::configurationMismatch(std::string stream, std::string field, std::string detail) {
    return E(ConfigurationMismatch{std::move(stream), std::move(field), std::move(detail)});
}
E E::invalidOperation(std::string text) { return E(InvalidOperation{std::move(text)}); }
E E::arithmeticOverflow(std::string what) { return E(ArithmeticOverflow{std::move(what)}); }

}  // namespace corvane

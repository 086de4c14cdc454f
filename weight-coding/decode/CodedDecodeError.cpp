/*
 * Builds the message text for each kind of decoding error and keeps the structured case beside it,
 * so callers can branch on the case without parsing text.
 */
#include "weight-coding/decode/CodedDecodeError.hpp"

namespace corvane {

// The base class is initialised before case_, so describe reads the argument before it is moved
// from.
CodedDecodeError::CodedDecodeError(Case errorCase)
    : std::runtime_error(describe(errorCase)), case_(std::move(errorCase)) {}

std::string CodedDecodeError::describe(const Case& errorCase) {
    using std::to_string;
    if (const auto* c = std::get_if<Frame>(&errorCase)) {
        return "'" + c->path + "' group " + to_string(c->group) + " chunk " + to_string(c->chunk) + ": " + c->reason;
    }
    if (const auto* c = std::get_if<GroupDigestMismatch>(&errorCase)) {
        return "'" + c->path + "' group " + to_string(c->group) + " decodes to SHA-256 " + c->computedHex +
               ", the table records " + c->recordedHex;
    }
    if (const auto* c = std::get_if<RangeOutsideFile>(&errorCase)) {
        return "'" + c->path + "': decoded bytes " + to_string(c->offset) + "+" + to_string(c->length) +
               " are outside the " + to_string(c->decodedBytes) + "-byte decoded file";
    }
    if (const auto* c = std::get_if<Configuration>(&errorCase)) return "coded read configuration: " + c->text;
    // The last alternative is assumed here: a new one added to Case without its own branch above
    // would make std::get throw std::bad_variant_access.
    return "zstd decoder unavailable: " + std::get<DecoderUnavailable>(errorCase).text;
}

}  // namespace corvane

// The named control tokens of the Kimi K3 vocabulary. The raw value is the token's slot above the
// mergeable ranks (its id is baseTokenCount + raw value); the text is what templates and the
// decoder write for it. Slots without a name are reserved.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane {

enum class K3SpecialToken : std::int64_t {
    beginningOfSequence = 0,
    endOfSequence = 1,
    endOfMessage = 2,
    open = 3,
    close = 4,
    separator = 5,
    startHeader = 6,
    endHeader = 7,
    endOfTurn = 9,
    mediaBegin = 18,
    mediaContent = 19,
    mediaEnd = 20,
    mediaPad = 21,
    osAgentMode = 65,
    unknown = 254,
    padding = 255,
};

inline constexpr std::array<K3SpecialToken, 16> allK3SpecialTokens{K3SpecialToken::beginningOfSequence,
                                                                   K3SpecialToken::endOfSequence,
                                                                   K3SpecialToken::endOfMessage,
                                                                   K3SpecialToken::open,
                                                                   K3SpecialToken::close,
                                                                   K3SpecialToken::separator,
                                                                   K3SpecialToken::startHeader,
                                                                   K3SpecialToken::endHeader,
                                                                   K3SpecialToken::endOfTurn,
                                                                   K3SpecialToken::mediaBegin,
                                                                   K3SpecialToken::mediaContent,
                                                                   K3SpecialToken::mediaEnd,
                                                                   K3SpecialToken::mediaPad,
                                                                   K3SpecialToken::osAgentMode,
                                                                   K3SpecialToken::unknown,
                                                                   K3SpecialToken::padding};

constexpr std::int64_t rawValue(K3SpecialToken token) noexcept { return static_cast<std::int64_t>(token); }
std::string_view text(K3SpecialToken token) noexcept;
// The token of a slot, or nothing for a reserved or out-of-range slot.
std::optional<K3SpecialToken> k3SpecialToken(std::int64_t rawValue) noexcept;

// The first control-token marker in `text`: for each "<|", the span through the first "|>" that
// starts at or after its end, when that span is the text of a K3SpecialToken or
// "<|reserved_token_" + decimal digits + "|>". Other "<|...|>" spans are ordinary text.
std::optional<std::string_view> firstK3ControlMarker(std::string_view text) noexcept;

}  // namespace corvane

// When the tiles of a weight container are digested again: either trusted on the strength of a
// verification of the whole artifact held for the run, or digested at every load and compared
// with the container's recorded per-tile SHA-256.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "storage/containers/QuantizedTileContainer.hpp"

namespace corvane {

// What a held verification of an artifact covers. The holder is kept alive, never called.
struct HeldVerificationAuthority {
    std::string sourceRepository;
    std::string sourceRevision;
    std::int64_t verifiedFileCount = 0;
    std::uint64_t verifiedBytes = 0;
    std::shared_ptr<const void> holder;

    // "<repository>@<revision>, <files> files / <bytes> B verified"
    std::string summary() const;
};

class TileDigestPolicy {
public:
    struct TrustHeldAuthority {
        HeldVerificationAuthority authority;
    };
    struct VerifyEveryLoad {};
    using Case = std::variant<TrustHeldAuthority, VerifyEveryLoad>;

    static TileDigestPolicy trustHeldAuthority(HeldVerificationAuthority authority) {
        return TileDigestPolicy(TrustHeldAuthority{std::move(authority)});
    }
    static TileDigestPolicy verifyEveryLoad() { return TileDigestPolicy(VerifyEveryLoad{}); }

    const Case& policyCase() const { return case_; }
    bool verifiesEveryLoad() const { return std::holds_alternative<VerifyEveryLoad>(case_); }

    // Digests the first tileStride bytes of `tile` and compares them with the digest the layout
    // records for tile `index`. Throws TileContainerError: contentKindMismatch without a digest
    // table, tileOutOfRange, truncated (file name "<memory>") for a short span, digestMismatch.
    static void verifyTile(std::span<const std::uint8_t> tile, const QuantizedTileContainer::Layout& layout,
                           std::int64_t index);

private:
    explicit TileDigestPolicy(Case c) : case_(std::move(c)) {}
    Case case_;
};

// One two-character lowercase hexadecimal string per byte ("%02x").
std::vector<std::string> hexByteStrings(std::span<const std::uint8_t> bytes);

}  // namespace corvane

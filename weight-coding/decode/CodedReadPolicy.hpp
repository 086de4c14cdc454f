// Which staging pool a coded read uses, and what guards the decoded content.
#pragma once

namespace corvane {

enum class CodedReadPath { deterministic, expert };

enum class CodedDigestPolicy {
    verifyGroupDigests,  // a read checks the SHA-256 of every group it covers whole
    frameChecksumsOnly,  // only the frames' own XXH64 checksums guard the content
};

}  // namespace corvane

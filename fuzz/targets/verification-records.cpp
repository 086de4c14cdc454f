// A verification record and a verification checkpoint as stored.
#include "fuzz/support/FuzzSupport.hpp"
#include "verification/checkpoints/ArtifactVerificationCheckpoint.hpp"
#include "verification/records/ArtifactVerificationRecord.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    const auto text = fuzz::asText(data, size);
    // Only a record that decodes is encoded again; both steps may refuse.
    fuzz::refusalsAllowed([&] {
        const auto record = ArtifactVerificationRecord::decode(text);
        nlohmann::json encoded;
        to_json(encoded, record);
    });
    // Decoding a checkpoint sits outside refusalsAllowed: unusable text is expected to give an
    // empty result, which the next line tests, and not an exception.
    const auto checkpoint = ArtifactVerificationCheckpoint::decode(text);
    if (checkpoint) (void)checkpoint->jsonText();
    return 0;
}

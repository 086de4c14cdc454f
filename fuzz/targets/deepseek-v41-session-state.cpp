// DeepSeek V4.1 session-state files, read back against a small one-block model.
#include "deepseek-v41/session/DeepSeekV41SessionReader.hpp"
#include "deepseek-v41/session/testing/DeepSeekV41SessionSample.hpp"
#include "fuzz/support/FuzzSupport.hpp"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fuzz::AllocationBound bound(size);
    // Built on the first input and kept for later ones. Model, binding and revision all come from
    // this one sample, so each input is read against the same expectations.
    static const DeepSeekV41SessionState::Sample sample;
    const fuzz::ScratchFolder folder;
    const std::string path = folder.write("state.v41session", std::span<const std::uint8_t>(data, size));
    // The file is complete on disk before the read starts, and a refusal ends only this input.
    fuzz::refusalsAllowed([&] {
        (void)DeepSeekV41SessionState::read(path, sample.model, sample.binding, sample.inferenceRevision, 16, 3);
    });
    return 0;
}

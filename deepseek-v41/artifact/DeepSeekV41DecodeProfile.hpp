// What the V4.1 artifact asks of the model's decode profile: the staged-byte figures the dense
// read-ahead adds to, phase waits and the waits for dense reads. The V4.1 model driver implements
// it; every member is safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace corvane {

class DeepSeekV41DecodeProfile {
public:
    virtual ~DeepSeekV41DecodeProfile() = default;

    // Adds to stagedBytes and stagedNanoseconds under the profile's check lock.
    virtual void addStaged(std::uint64_t bytes, std::uint64_t nanoseconds) = 0;
    // When active and nanoseconds is not 0: adds them to the phase and to the running total.
    virtual void record(std::string_view phase, std::uint64_t nanoseconds) = 0;
    // When active: one dense read of `bytes` (ignored when negative) waited for `nanoseconds`.
    virtual void recordDensePread(std::int64_t bytes, std::uint64_t nanoseconds) = 0;
};

}  // namespace corvane

// The claims of the V4.1 instruments that open at most once for their owner: the forward trace and
// the index probe. A claim, once taken, stays taken (also when opening then fails). Whoever makes
// the runners owns one and shares it among them; a process that makes one owner opens each at most
// once.
#pragma once

#include <mutex>

namespace corvane {

class DeepSeekV41InstrumentClaims {
public:
    // True for the first call only.
    bool claimTrace() { return claim(traceClaimed_); }
    bool claimProbe() { return claim(probeClaimed_); }

private:
    bool claim(bool& claimed) {
        const std::lock_guard guard(lock_);
        if (claimed) return false;
        claimed = true;
        return true;
    }

    std::mutex lock_;
    bool traceClaimed_ = false;
    bool probeClaimed_ = false;
};

}  // namespace corvane

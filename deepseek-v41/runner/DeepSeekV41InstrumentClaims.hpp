// The V4.1 instruments that open at most once for their owner: the forward trace and the index
// probe (a claim, once taken, stays taken, also when opening then fails) and the logits dump of the
// process environment (made at first use, then shared). Whoever makes the runners owns one and
// shares it among them; a process that makes one owner opens each at most once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

namespace corvane {

class DeepSeekV4LogitsDump;

class DeepSeekV41InstrumentClaims {
public:
    // True for the first call only.
    bool claimTrace() { return claim(traceClaimed_); }
    bool claimProbe() { return claim(probeClaimed_); }

    // The dump `make` gives at the first call (under the lock, so concurrent callers wait for it),
    // that same dump, or none, at every later call.
    std::shared_ptr<DeepSeekV4LogitsDump> sharedLogitsDump(
        const std::function<std::shared_ptr<DeepSeekV4LogitsDump>()>& make) {
        const std::lock_guard guard(lock_);
        if (!dumpMade_) {
            dump_ = make();
            dumpMade_ = true;
        }
        return dump_;
    }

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
    bool dumpMade_ = false;
    std::shared_ptr<DeepSeekV4LogitsDump> dump_;
};

}  // namespace corvane

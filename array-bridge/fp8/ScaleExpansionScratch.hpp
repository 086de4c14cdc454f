// A reusable working buffer for block-FP8 scale expansion, shared by every expansion that
// sees it: one buffer of at most `retainedLimitBytes` is kept between expansions so that
// loading many weights of one shape allocates once. One loan at a time uses the kept
// buffer; a loan made while it is out, or larger than the limit, gets a buffer of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

namespace corvane {

class ScaleExpansionScratch {
public:
    // A buffer handed to one expansion and whether it belongs to the scratch.
    struct Loan {
        std::byte* base = nullptr;
        std::int64_t byteCount = 0;
        bool fromScratch = false;
    };

    static constexpr std::byte poisonByte{0xA5};

    // A negative limit is a programming error (std::invalid_argument).
    explicit ScaleExpansionScratch(std::int64_t retainedLimitBytes);
    ~ScaleExpansionScratch();
    ScaleExpansionScratch(const ScaleExpansionScratch&) = delete;
    ScaleExpansionScratch& operator=(const ScaleExpansionScratch&) = delete;

    // A buffer of at least max(bytesNeeded, 1) bytes. Throws std::bad_alloc.
    Loan lend(std::int64_t bytesNeeded);
    // Ends a loan: a scratch buffer is kept (or freed once the scratch is released), a buffer
    // of its own is freed.
    void giveBack(const Loan& loan);
    // Gives up the kept buffer for good; every later loan is a buffer of its own. A buffer
    // out on loan now is freed when it comes back.
    void release();

    std::int64_t retainedLimitBytes() const noexcept { return retainedLimitBytes_; }
    std::int64_t retainedBytes() const;
    std::int64_t peakRetainedBytes() const;
    std::int64_t allocations() const;
    std::int64_t reuses() const;
    bool isReleased() const;
    // When set, a reused buffer is filled with poisonByte before it is lent (off as constructed).
    void setPoisonsReuse(bool poisons);

private:
    const std::int64_t retainedLimitBytes_;
    mutable std::mutex lock_;
    std::byte* retained_ = nullptr;
    std::int64_t retainedCount_ = 0;
    bool lent_ = false;
    bool released_ = false;
    std::int64_t allocations_ = 0;
    std::int64_t reuses_ = 0;
    std::int64_t peakRetained_ = 0;
    bool poisonsReuse_ = false;
};

}  // namespace corvane

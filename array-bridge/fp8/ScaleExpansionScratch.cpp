/*
 * Lends working memory and keeps one buffer for the next borrower. Each lend must be matched by
 * one giveBack with the same Loan, whose fromScratch flag decides whether the buffer is kept or
 * freed. The mutex guards the kept buffer, the flags and the counters.
 */
#include "array-bridge/fp8/ScaleExpansionScratch.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <utility>

namespace corvane {
namespace {

std::byte* allocate(std::int64_t count) { return new std::byte[static_cast<std::size_t>(count)]; }

}  // namespace

ScaleExpansionScratch::ScaleExpansionScratch(std::int64_t retainedLimitBytes)
    : retainedLimitBytes_(retainedLimitBytes) {
    if (retainedLimitBytes < 0) {
        throw std::invalid_argument("a scale expansion scratch needs a retained limit of at least 0 bytes");
    }
}

// A reused loan still points at retained_, so scratch loans must be back before destruction.
ScaleExpansionScratch::~ScaleExpansionScratch() { delete[] retained_; }

ScaleExpansionScratch::Loan ScaleExpansionScratch::lend(std::int64_t bytesNeeded) {
    const std::int64_t size = std::max<std::int64_t>(bytesNeeded, 1);
    std::unique_lock guard(lock_);
    // For example, with a limit of 100 and 40 bytes kept, a request for 30 reuses them, 60
    // replaces them, and 120 gets a separate buffer.
    if (!lent_ && !released_) {
        if (retained_ != nullptr && retainedCount_ >= bytesNeeded) {
            lent_ = true;
            ++reuses_;
            const Loan loan{retained_, retainedCount_, true};
            const bool poison = poisonsReuse_;
            // Filling can happen outside the lock because lent_ already reserves the buffer for
            // this borrower.
            guard.unlock();
            if (poison)
                std::memset(loan.base, std::to_integer<int>(poisonByte), static_cast<std::size_t>(loan.byteCount));
            return loan;
        }
        if (bytesNeeded <= retainedLimitBytes_) {
            // The old buffer is dropped and its fields cleared before allocating, so if allocation
            // throws, the scratch is simply empty and not marked as lent.
            delete[] std::exchange(retained_, nullptr);
            retainedCount_ = 0;
            std::byte* fresh = allocate(size);
            lent_ = true;
            ++allocations_;
            return Loan{fresh, size, true};
        }
    }
    ++allocations_;
    guard.unlock();
    return Loan{allocate(size), size, false};
}

void ScaleExpansionScratch::giveBack(const Loan& loan) {
    if (!loan.fromScratch) {
        delete[] loan.base;
        return;
    }
    std::byte* toFree = nullptr;
    {
        std::lock_guard guard(lock_);
        lent_ = false;
        if (released_) {
            toFree = loan.base;
        } else {
            // Overwriting the pointer leaks nothing: retained_ is either null after a fresh
            // allocation or already this buffer.
            retained_ = loan.base;
            retainedCount_ = loan.byteCount;
            peakRetained_ = std::max(peakRetained_, loan.byteCount);
        }
    }
    delete[] toFree;
}

void ScaleExpansionScratch::release() {
    std::byte* toFree = nullptr;
    {
        std::lock_guard guard(lock_);
        // Set even while a loan is out, so that giveBack knows to free the buffer instead of
        // keeping it.
        released_ = true;
        // A kept buffer that is out on loan is freed by its giveBack instead.
        if (!lent_) toFree = retained_;
        retained_ = nullptr;
        retainedCount_ = 0;
    }
    delete[] toFree;
}

std::int64_t ScaleExpansionScratch::retainedBytes() const {
    std::lock_guard guard(lock_);
    // A freshly allocated loan counts only once returned, while a reused one still counts while
    // out.
    return retained_ != nullptr ? retainedCount_ : 0;
}

std::int64_t ScaleExpansionScratch::peakRetainedBytes() const {
    std::lock_guard guard(lock_);
    return peakRetained_;
}

std::int64_t ScaleExpansionScratch::allocations() const {
    std::lock_guard guard(lock_);
    return allocations_;
}

std::int64_t ScaleExpansionScratch::reuses() const {
    std::lock_guard guard(lock_);
    return reuses_;
}

bool ScaleExpansionScratch::isReleased() const {
    std::lock_guard guard(lock_);
    return released_;
}

void ScaleExpansionScratch::setPoisonsReuse(bool poisons) {
    std::lock_guard guard(lock_);
    poisonsReuse_ = poisons;
}

}  // namespace corvane

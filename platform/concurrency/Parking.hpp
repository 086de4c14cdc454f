// Where a pool's idle threads sleep: one word that every post advances, and a wake-up of as many
// sleepers as the post has work for in one system call (a futex), instead of one condition variable
// signal per thread, each woken thread then queueing for the signaller's mutex.
#pragma once

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>

namespace corvane {

class Parking {
public:
    // The posts so far (wrapping): what a thread about to sleep saw last.
    uint32_t posts() const { return std::atomic_ref(posts_).load(std::memory_order_acquire); }

    // Announces new work and wakes at most `wanted` sleeping threads.
    void post(size_t wanted) {
        // Sequentially consistent against a sleeper's count-then-look (sleep): either it sees this
        // post and does not sleep, or this sees it counted and wakes it.
        std::atomic_ref(posts_).fetch_add(1, std::memory_order_seq_cst);
        const auto sleeping = static_cast<size_t>(std::max(0, sleeping_.load(std::memory_order_seq_cst)));
        const size_t wake = std::min({sleeping, wanted, static_cast<size_t>(INT_MAX)});
        if (wake > 0) futex(FUTEX_WAKE_PRIVATE, static_cast<uint32_t>(wake));
    }

    // Sleeps until a post after `seen` (returns at once when one came already).
    void sleep(uint32_t seen) {
        sleeping_.fetch_add(1, std::memory_order_seq_cst);
        // The kernel sleeps only while the word still holds `seen`; a wake-up meant for another
        // thread, or an interruption, only sends this one round again.
        while (std::atomic_ref(posts_).load(std::memory_order_seq_cst) == seen) futex(FUTEX_WAIT_PRIVATE, seen);
        sleeping_.fetch_sub(1, std::memory_order_seq_cst);
    }

    // Threads sleeping now, or about to.
    int sleeping() const { return sleeping_.load(std::memory_order_seq_cst); }

private:
    void futex(int operation, uint32_t value) {
        (void)::syscall(SYS_futex, &posts_, operation, value, nullptr, nullptr, 0);
    }

    // The futex word, only ever accessed atomically (through std::atomic_ref).
    alignas(64) mutable uint32_t posts_ = 0;
    std::atomic<int> sleeping_{0};
};

}  // namespace corvane

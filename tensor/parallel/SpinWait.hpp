// Brief polling before blocking, for the kernel pool's hand-offs between threads: the next
// loop of an evaluation usually follows within microseconds, while waking a blocked thread
// costs tens of microseconds on virtual machines (and more on a busy machine).
#pragma once

#include <chrono>
#include <thread>

namespace tensor::detail {

// How long a thread polls for the next piece of work or a result before blocking.
inline constexpr std::chrono::microseconds kSpinTime{200};

// How long an idle pool worker looks for the next loop while a warm burst of loops is open (see
// ParallelBurst) before it parks: polling for kSpinTime, then giving its processor to any thread
// that can run between looks (yieldUntil). A worker that finds no loop for this long parks, so a
// stretch that waits for a slow read holds no processor for long.
inline constexpr std::chrono::microseconds kBurstIdleTime{2000};

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Polls `ready` until it holds or `spinTime` has passed; returns its last value. Yields
// now and then so that a poller never holds a core a runnable thread is waiting for for
// long, without paying a system call per few hundred nanoseconds of polling.
template <typename Ready>
bool spinUntil(Ready ready, std::chrono::microseconds spinTime = kSpinTime) {
    const auto deadline = std::chrono::steady_clock::now() + spinTime;
    for (unsigned burst = 1;; ++burst) {
        for (int i = 0; i < 64; ++i) {
            if (ready()) return true;
            cpuRelax();
        }
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        if (burst % 16 == 0) std::this_thread::yield();
    }
}

// Looks at `ready` until it holds or `waitTime` has passed, yielding the processor after every
// look: a thread that can run on this processor (a reader, the thread that posts the next loop,
// another program on a busy machine) runs first, and the looks cost the machine little while none
// can. Returns the last value of `ready`.
template <typename Ready>
bool yieldUntil(Ready ready, std::chrono::microseconds waitTime) {
    const auto deadline = std::chrono::steady_clock::now() + waitTime;
    for (;;) {
        if (ready()) return true;
        if (std::chrono::steady_clock::now() >= deadline) return ready();
        std::this_thread::yield();
    }
}

// Takes `lock`'s mutex, polling briefly first: its holders keep it for a few list
// operations, and a thread put to sleep on it costs far more than that to wake.
template <typename Lock>
void lockPolling(Lock& lock) {
    for (int i = 0; i < 256; ++i) {
        if (lock.try_lock()) return;
        cpuRelax();
    }
    lock.lock();
}

}  // namespace tensor::detail

// Brief polling before blocking, for the kernel pool's hand-offs between threads: the next
// loop of an evaluation usually follows within microseconds, while waking a blocked thread
// costs tens of microseconds on virtual machines (and more on a busy machine).
#pragma once

#include <chrono>
#include <thread>

namespace tensor::detail {

// How long a thread polls for the next piece of work or a result before blocking.
inline constexpr std::chrono::microseconds kSpinTime{200};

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

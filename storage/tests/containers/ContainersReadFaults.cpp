#include "storage/tests/containers/ContainersReadFaults.hpp"

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include <dlfcn.h>
#include <unistd.h>

namespace corvane::containers_test {
namespace {

struct State {
    std::mutex mutex;
    bool armed = false;
    int pendingInterruptions = 0;
    int interruptions = 0;
    std::optional<std::size_t> nextLimit;
    std::vector<std::uint64_t> offsets;
};

State& state() {
    static State shared;
    return shared;
}

using PreadFunction = ssize_t (*)(int, void*, std::size_t, off_t);

PreadFunction realPread() {
    static const auto function = reinterpret_cast<PreadFunction>(dlsym(RTLD_NEXT, "pread"));
    return function;
}

}  // namespace

ReadFaults::ReadFaults() {
    std::lock_guard lock(state().mutex);
    state().pendingInterruptions = 0;
    state().interruptions = 0;
    state().nextLimit.reset();
    state().offsets.clear();
    state().armed = true;
}

ReadFaults::~ReadFaults() {
    std::lock_guard lock(state().mutex);
    state().armed = false;
}

void ReadFaults::interruptNext(int count) {
    std::lock_guard lock(state().mutex);
    state().pendingInterruptions = count;
}

void ReadFaults::shortenNextTo(std::size_t bytes) {
    std::lock_guard lock(state().mutex);
    state().nextLimit = bytes;
}

std::vector<std::uint64_t> ReadFaults::offsets() const {
    std::lock_guard lock(state().mutex);
    return state().offsets;
}

int ReadFaults::interruptions() const {
    std::lock_guard lock(state().mutex);
    return state().interruptions;
}

}  // namespace corvane::containers_test

// Replaces the C library's pread for this test program; it forwards to the real one unless a
// ReadFaults object is alive.
extern "C" ssize_t pread(int fd, void* buffer, std::size_t count, off_t offset) {
    using corvane::containers_test::state;
    {
        std::lock_guard lock(state().mutex);
        if (state().armed) {
            if (state().pendingInterruptions > 0) {
                --state().pendingInterruptions;
                ++state().interruptions;
                errno = EINTR;
                return -1;
            }
            state().offsets.push_back(static_cast<std::uint64_t>(offset));
            if (state().nextLimit) {
                count = std::min(count, *state().nextLimit);
                state().nextLimit.reset();
            }
        }
    }
    return corvane::containers_test::realPread()(fd, buffer, count, offset);
}
